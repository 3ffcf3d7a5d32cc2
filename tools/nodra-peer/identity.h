// The nodra's identity: one ECDSA P-256 key and a self-signed certificate
// kept in a directory. A new key is a new nodra, so they are made once, and
// the key is never replaced while it is there.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "util/error.h"

namespace nodra::peer {

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string fingerprint;
  ~Identity();
};

// Loads DIR/identity.key and DIR/identity.crt. A missing directory is made
// (0700); a missing key is made with a new certificate; a missing
// certificate is made anew for the key that is there. Each file is written
// whole and durably (NAME.tmp, synced, renamed, the directory synced), with
// mode 0600, and, when root writes into a directory that another user owns,
// given to that user, so that the service running as that user can read
// what root's `join` made.
//
// Fails when the key can be read by group or others ("... is readable by
// others than its owner (mode 0644) ..."), when a file is not a regular file
// or does not parse, when key and certificate do not belong together, and
// with the system's error when a file cannot be read or written.
Result<std::unique_ptr<Identity>> loadIdentity(const std::string& dir);

}  // namespace nodra::peer
