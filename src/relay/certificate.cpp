#include "relay/certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace nodra::relay {

TlsCertificate::~TlsCertificate() {
  X509_free(leaf_);
  if (chain_ != nullptr) sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

Result<CertificateRef> TlsCertificate::FromPEM(std::string_view chainPEM, std::string_view keyPEM) {
  std::shared_ptr<TlsCertificate> c(new TlsCertificate);
  BIO* in = BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size()));
  c->leaf_ = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  if (c->leaf_ == nullptr) {
    BIO_free(in);
    return fail("no certificate in the PEM data");
  }
  c->chain_ = sk_X509_new_null();
  while (X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) sk_X509_push(c->chain_, x);
  BIO_free(in);
  ERR_clear_error();  // the chain read ends with a "no start line" error

  BIO* kin = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  // No pass phrase: without this callback OpenSSL would prompt on a terminal
  // for an encrypted key, and the service would hang there.
  auto noPassphrase = [](char*, int, int, void*) { return 0; };
  c->key_ = kin ? PEM_read_bio_PrivateKey(kin, nullptr, noPassphrase, nullptr) : nullptr;
  BIO_free(kin);
  bool parsed = c->key_ != nullptr;
  bool matches = parsed && X509_check_private_key(c->leaf_, c->key_) == 1;
  ERR_clear_error();
  if (!parsed) return fail("the private key does not parse");
  if (!matches) return fail("the private key does not match the certificate");
  return c;
}

}  // namespace nodra::relay
