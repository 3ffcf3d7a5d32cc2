// The relay's own TLS certificate as the handshakes with nodras use it: the
// leaf, the chain above it and the private key, parsed once and shared.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string_view>

#include "util/error.h"

namespace nodra::relay {

class TlsCertificate {
 public:
  // Reads a PEM certificate chain (leaf first) and a PEM private key. Fails
  // with "no certificate in the PEM data", "the private key does not parse"
  // or "the private key does not match the certificate".
  static Result<std::shared_ptr<const TlsCertificate>> FromPEM(std::string_view chainPEM,
                                                               std::string_view keyPEM);
  ~TlsCertificate();
  TlsCertificate(const TlsCertificate&) = delete;
  TlsCertificate& operator=(const TlsCertificate&) = delete;

  X509* leaf() const { return leaf_; }
  STACK_OF(X509) * chain() const { return chain_; }
  EVP_PKEY* key() const { return key_; }

 private:
  TlsCertificate() = default;
  X509* leaf_ = nullptr;
  STACK_OF(X509)* chain_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

using CertificateRef = std::shared_ptr<const TlsCertificate>;
// Gives the certificate for a handshake with a nodra; the argument is the
// server name the nodra asked for. Called on the server's I/O threads, so it
// must not block.
using CertificateFunc = std::function<Result<CertificateRef>(std::string_view serverName)>;

}  // namespace nodra::relay
