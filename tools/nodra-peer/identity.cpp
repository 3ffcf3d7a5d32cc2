#include "identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "identity/identity.h"
#include "util/log.h"

namespace nodra::peer {

Identity::~Identity() {
  EVP_PKEY_free(key);
  X509_free(cert);
}

namespace {

constexpr const char* kKeyFile = "identity.key";
constexpr const char* kCertFile = "identity.crt";

// A descriptor closed at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string pemOf(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Writes DIR/NAME whole or not at all, and so that it survives a crash the
// moment this returns: NAME.tmp is written and synced, renamed over NAME,
// and the directory synced so that the rename lasts. Nothing follows a
// symbolic link planted at either name.
Result<> writeDurably(int dirFd, const std::string& dir, const std::string& name,
                      const std::string& data) {
  std::string tmp = name + ".tmp";
  std::string where = dir + "/" + tmp;
  // A NAME.tmp left by a crash (or planted) is removed, never written through.
  if (::unlinkat(dirFd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(Error::sys("remove " + where, errno));
  }
  Fd fd(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return fail(Error::sys("open " + where, errno));
  if (!writeAll(fd.fd, data)) return fail(Error::sys("write " + where, errno));
  // Root making the identity of a service that runs as the directory's
  // owner hands the files to that owner, on the open descriptor.
  struct stat d {};
  if (::geteuid() == 0 && ::fstat(dirFd, &d) == 0 && d.st_uid != 0 &&
      ::fchown(fd.fd, d.st_uid, d.st_gid) != 0) {
    return fail(Error::sys("change the owner of " + where, errno));
  }
  if (::fsync(fd.fd) != 0) return fail(Error::sys("sync " + where, errno));
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    return fail(Error::sys("rename " + where, errno));
  }
  if (::fsync(dirFd) != 0) return fail(Error::sys("sync " + dir, errno));
  return {};
}

// The whole of DIR/NAME, opened without following a link, or that it is
// missing. A secret (the key) must be readable by its owner alone.
struct Contents {
  bool missing = false;
  std::string data;
};
Result<Contents> readFile(int dirFd, const std::string& dir, const std::string& name, bool secret) {
  std::string path = dir + "/" + name;
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT) return Contents{.missing = true};
    if (errno == ELOOP)
      return fail(path + " is a symbolic link; nodra-peer reads only a file there");
    return fail(Error::sys("open " + path, errno));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(Error::sys("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  if (secret && (st.st_mode & 077) != 0) {
    // Refused rather than mended: a key others could read may have been
    // copied, and only the owner can know whether it was.
    return fail(fmt::format(
        "{} is readable by others than its owner (mode {:04o}). If no one else can have read it, "
        "make it private with: chmod 600 {}. If someone may have, remove {} and {} from {} and "
        "join again, since whoever holds the key can pass for this nodra",
        path, st.st_mode & 07777, path, kKeyFile, kCertFile, dir));
  }
  Contents c;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::sys("read " + path, errno));
    if (n == 0) break;
    c.data.append(buf, static_cast<size_t>(n));
    if (c.data.size() > 1 << 20) return fail(path + " is too large to hold a key or certificate");
  }
  return c;
}

EVP_PKEY* parseKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return key;
}

X509* parseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string pem = pemOf(b);
  BIO_free(b);
  return pem;
}

// A self-signed certificate for key, good for thirty years: the relay knows
// the nodra by its key alone, so nothing in it needs renewing.
X509* makeCert(EVP_PKEY* key) {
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
  if (X509_sign(x, key, EVP_sha256()) == 0) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

std::string certPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  std::string pem = pemOf(b);
  BIO_free(b);
  return pem;
}

}  // namespace

Result<std::unique_ptr<Identity>> loadIdentity(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::sys("mkdir " + dir, errno));
  }
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd < 0) return fail(Error::sys("open " + dir, errno));
  auto id = std::make_unique<Identity>();

  auto keyFile = readFile(dirFd.fd, dir, kKeyFile, true);
  if (!keyFile) return fail(keyFile.error());
  bool newKey = keyFile->missing;
  if (newKey) {
    id->key = EVP_EC_gen("P-256");
    if (id->key == nullptr) return fail("no key could be made");
    // The key first: a certificate can always be made again for it.
    if (auto w = writeDurably(dirFd.fd, dir, kKeyFile, keyPem(id->key)); !w) return fail(w.error());
  } else {
    id->key = parseKey(keyFile->data);
    if (id->key == nullptr) {
      return fail(
          fmt::format("{}/{} holds no key that can be read; remove {} and {} to make a "
                      "new identity, and join again",
                      dir, kKeyFile, kKeyFile, kCertFile));
    }
  }

  // A new key makes its certificate anew even where an old one lies.
  auto certFile = newKey ? Result<Contents>(Contents{.missing = true})
                         : readFile(dirFd.fd, dir, kCertFile, false);
  if (!certFile) return fail(certFile.error());
  if (certFile->missing) {
    id->cert = makeCert(id->key);
    if (id->cert == nullptr) return fail("no certificate could be made");
    if (auto w = writeDurably(dirFd.fd, dir, kCertFile, certPem(id->cert)); !w) {
      return fail(w.error());
    }
  } else {
    id->cert = parseCert(certFile->data);
    if (id->cert == nullptr) {
      return fail(
          fmt::format("{}/{} holds no certificate that can be read; remove it, and "
                      "nodra-peer makes a new one for the same key",
                      dir, kCertFile));
    }
    if (X509_check_private_key(id->cert, id->key) != 1) {
      ERR_clear_error();
      return fail(
          fmt::format("{}/{} is not the certificate of the key in {}/{}; remove it, and "
                      "nodra-peer makes a new one for that key",
                      dir, kCertFile, dir, kKeyFile));
    }
  }
  id->fingerprint = Fingerprint(id->cert);
  return id;
}

}  // namespace nodra::peer
