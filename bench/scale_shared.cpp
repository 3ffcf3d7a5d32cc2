/*
 * Keeps what the large benchmarks reuse between runs and prints their summaries: a directory under
 * TMPDIR, a PEM file of nodra keys and certificates, the load average, and a relay log folded into
 * kinds of line. Identities reads as many key and certificate pairs as the file holds, makes the
 * missing ones self-signed, writes the whole text to a temporary file and renames it over the old
 * one, and then parses everything again. The list owns its X509 and EVP_PKEY objects, which clear
 * frees and the destructor releases.
 */
#include "scale_shared.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "identity/identity.h"
#include "support.h"
#include "testtls.h"

namespace nodra::bench {

std::string benchHome() {
  // An empty TMPDIR counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  std::string home =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nodra-relay-bench";
  ::mkdir(home.c_str(), 0700);
  return home;
}

void printLoad(const char* tag, const char* when) {
  std::string load = test::readFile("/proc/loadavg");
  // Keeps the first three fields, the 1, 5 and 15 minute averages: "0.52 0.40 0.33 1/234 5678"
  // prints as "0.52 0.40 0.33".
  load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
  std::printf("%s: load average at the %s: %s\n", tag, when, load.c_str());
}

namespace {

std::string nodraName(size_t i) {
  std::string name = "n";  // built up in steps: g++ 12 warns falsely of "n" + to_string(i)
  name += std::to_string(i);
  return name + ".test";
}

}  // namespace

Identities::Identities(const char* tag, const std::string& dir, size_t n) {
  auto t0 = std::chrono::steady_clock::now();
  ::mkdir(dir.c_str(), 0700);
  std::string path = dir + "/nodras.pem";
  std::string text = test::fileExists(path) ? test::readFile(path) : "";
  parse(text, n);
  int made = 0;
  if (list_.size() < n) {
    for (size_t i = list_.size(); i < n; i++) {
      test::KeyCert kc = test::selfSigned();
      text += kc.keyPem + kc.certPem;
      made++;
    }
    test::writeFile(path + ".tmp", text, 0600);
    std::rename((path + ".tmp").c_str(), path.c_str());
    // parse appends until the list holds n, so the old entries go first, or the list would hold
    // the first ones twice.
    clear();
    parse(text, n);
  }
  std::printf("%s: identities: %zu from %s (%d made now) in %.1f s\n", tag, list_.size(),
              path.c_str(), made,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

Identities::~Identities() { clear(); }

void Identities::parse(const std::string& text, size_t n) {
  BIO* b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  while (list_.size() < n) {
    EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    // Each identity is a key followed by its certificate; a key with no certificate after it ends
    // the list and is freed.
    X509* cert = key != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    if (cert == nullptr) {
      EVP_PKEY_free(key);
      break;
    }
    // Names come from the position in the file, so the first pair is always n0.test.
    list_.push_back({nodraName(list_.size()), Fingerprint(cert), cert, key});
  }
  BIO_free(b);
  // Reading past the last PEM block leaves an error on OpenSSL's queue, which later calls would
  // otherwise see.
  ERR_clear_error();
}

void Identities::clear() {
  for (auto& id : list_) {
    X509_free(id.cert);
    EVP_PKEY_free(id.key);
  }
  list_.clear();
}

void printLog(const char* tag, const std::string& part, const std::string& path) {
  std::string log = test::fileExists(path) ? test::readFile(path) : "";
  std::vector<std::pair<std::string, int>> kinds;
  for (size_t pos = 0; pos < log.size();) {
    size_t nl = std::min(log.find('\n', pos), log.size());
    std::string shape;
    for (size_t i = pos; i < nl; i++) {
      bool digit = std::isdigit(static_cast<unsigned char>(log[i])) != 0;
      if (!digit) shape += log[i];
      // A run of digits becomes a single '#', so "n12.test up 3" and "n7.test up 40" both become
      // "n#.test up #".
      if (digit && (shape.empty() || shape.back() != '#')) shape += '#';
    }
    pos = nl + 1;
    auto it =
        std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == shape; });
    if (it != kinds.end()) {
      it->second++;
    } else {
      kinds.emplace_back(shape, 1);
    }
  }
  const char* p = part.c_str();
  std::printf("%s: %s: relay log %s: %zu kinds of line\n", tag, p, path.c_str(), kinds.size());
  // The total printed above still counts every kind; only the first 30, in the order first seen,
  // are listed.
  kinds.resize(std::min<size_t>(kinds.size(), 30));
  for (const auto& [shape, n] : kinds) {
    std::printf("%s: %s: relay log: %d x \"%s\"\n", tag, p, n, shape.c_str());
  }
}

}  // namespace nodra::bench
