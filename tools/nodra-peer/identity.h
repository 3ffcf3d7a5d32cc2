// The nodra's identity: one ECDSA P-256 key and a self-signed certificate
// kept in a directory. A new key is a new nodra, so they are made once.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "util/error.h"

namespace nodra::peer {

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string fingerprint;
  ~Identity();
};

// Loads DIR/identity.key and DIR/identity.crt, making the directory (0700)
// and both files (0600) first when they are missing.
Result<std::unique_ptr<Identity>> loadIdentity(const std::string& dir);

}  // namespace nodra::peer
