// What the benchmarks with thousands of nodras share: the bench's lasting
// directory, the nodras' identities kept there between runs, and the relay
// logs summed up. Every line printed starts with the benchmark's tag
// ("scale", "set").
#pragma once

#include <string>
#include <vector>

#include "scale_client.h"

namespace nodra::bench {

// $TMPDIR/nodra-relay-bench (/tmp without TMPDIR), made when missing.
std::string benchHome();

// The load average, at the start or the end of a run.
void printLoad(const char* tag, const char* when);

// n nodra identities named n0.test, n1.test, ..., self-signed as nodras make
// their own, from one PEM file in dir (key, then certificate, for each) that
// grows when more are wanted. Making ten thousand takes seconds; parsing
// them again is cheaper, and the same identities make runs comparable.
class Identities {
 public:
  Identities(const char* tag, const std::string& dir, size_t n);
  ~Identities();
  Identities(const Identities&) = delete;
  Identities& operator=(const Identities&) = delete;

  const std::vector<NodraIdentity>& list() const { return list_; }

 private:
  void parse(const std::string& text, size_t n);
  void clear();
  std::vector<NodraIdentity> list_;
};

// A relay's log, each kind of line once with how often it came; numbers
// (and so the nodras' names) are folded into '#'. part says whose log it is.
void printLog(const char* tag, const std::string& part, const std::string& path);

}  // namespace nodra::bench
