#include "identity.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "identity/identity.h"
#include "util/log.h"

namespace nodra::peer {

Identity::~Identity() {
  EVP_PKEY_free(key);
  X509_free(cert);
}

namespace {

Result<> writePrivate(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::sys("open " + path, errno));
  bool ok = writeAll(fd, data);
  int err = errno;
  ::close(fd);
  if (!ok) return fail(Error::sys("write " + path, err));
  return {};
}

std::string pemOf(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<size_t>(n));
}

Result<> make(const std::string& keyPath, const std::string& certPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return fail("no key could be made");
  X509* x = X509_new();
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("nodra"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * 365 * 30);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());

  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  std::string keyPem = pemOf(kb), certPem = pemOf(cb);
  BIO_free(kb);
  BIO_free(cb);
  X509_free(x);
  EVP_PKEY_free(key);
  if (auto r = writePrivate(keyPath, keyPem); !r) return r;
  return writePrivate(certPath, certPem);
}

}  // namespace

Result<std::unique_ptr<Identity>> loadIdentity(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::sys("mkdir " + dir, errno));
  }
  std::string keyPath = dir + "/identity.key", certPath = dir + "/identity.crt";
  if (::access(keyPath.c_str(), F_OK) != 0 || ::access(certPath.c_str(), F_OK) != 0) {
    if (auto r = make(keyPath, certPath); !r) return fail(r.error());
  }
  auto id = std::make_unique<Identity>();
  FILE* kf = ::fopen(keyPath.c_str(), "r");
  if (kf == nullptr) return fail(Error::sys("open " + keyPath, errno));
  id->key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  ::fclose(kf);
  FILE* cf = ::fopen(certPath.c_str(), "r");
  if (cf == nullptr) return fail(Error::sys("open " + certPath, errno));
  id->cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  ::fclose(cf);
  if (id->key == nullptr || id->cert == nullptr) {
    return fail("the identity in " + dir + " does not parse; remove it to make a new one");
  }
  id->fingerprint = Fingerprint(id->cert);
  return id;
}

}  // namespace nodra::peer
