// Helpers shared by the ACME tests: checking a JOSE signature and a Solver
// that records what it was asked to do.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "acme/acme.h"

namespace nodra::acme::test {

// True when sig (r||s, 32 bytes each) is a valid ES256 signature of input.
inline bool verifyES256(EVP_PKEY* key, const std::string& input, const std::string& sig) {
  if (sig.size() != 64) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, der, static_cast<size_t>(len),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// Records every call as "present NAME VALUE" / "cleanup NAME VALUE"; present
// runs onPresent first when set (to write the record somewhere, or to fail).
class RecordingSolver : public Solver {
 public:
  std::function<Result<>(const std::string&, const std::string&)> onPresent;
  std::function<void(const std::string&)> onCleanUp;

  Result<> Present(const Context&, const std::string& name, const std::string& value) override {
    add("present " + name + " " + value);
    return onPresent ? onPresent(name, value) : Result<>{};
  }
  Result<> CleanUp(const Context&, const std::string& name, const std::string& value) override {
    add("cleanup " + name + " " + value);
    if (onCleanUp) onCleanUp(name);
    return {};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace nodra::acme::test
