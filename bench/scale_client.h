// The nodras' side of the scale benchmark: thousands of control sessions held
// by one thread, each a non-blocking socket with an OpenSSL client of its
// own, driven by epoll. A session does what a nodra does: the mutual TLS 1.3
// handshake for relay.test with its own certificate, the control hello with
// outside on, the relay's answer, and then, while it lasts, the relay's pings
// read and a Say ping sent about every 30 s.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nodra::bench {

// A nodra's identity, parsed once; every connection the nodra makes uses the
// same objects.
struct NodraIdentity {
  std::string name;
  std::string fingerprint;
  X509* cert = nullptr;  // owned by whoever made the list
  EVP_PKEY* key = nullptr;
};

class SessionCrowd {
 public:
  using Clock = std::chrono::steady_clock;

  // Sessions for ids (which must outlive the crowd) to the relay on
  // host:port (an IPv4 address), whose certificate is checked against caPem
  // for relay.test. Nothing connects until open.
  SessionCrowd(const std::vector<NodraIdentity>& ids, const std::string& host, int port,
               const std::string& caPem);
  ~SessionCrowd();  // closes every connection
  SessionCrowd(const SessionCrowd&) = delete;
  SessionCrowd& operator=(const SessionCrowd&) = delete;

  // Opens every session that is not up, with at most inFlight attempts under
  // way at once (0: all at once). An attempt that fails or is refused is
  // made again 100 ms later.
  void open(int inFlight);
  // Whether a session that ends from now on is opened again at once (on
  // until switched off).
  void setReconnect(bool on);

  struct Counts {
    int up = 0;       // sessions the relay answered ok and that are open now
    int oks = 0;      // ok answers
    int refused = 0;  // problem answers
    int failed = 0;   // attempts that ended before an answer
    int ended = 0;    // sessions that ended after their ok
    long pings = 0;   // the relay's pings read
    long says = 0;    // Say pings sent
  };
  // Everything but up counts from the last resetCounts; an attempt begun
  // before it is not counted when it fails.
  Counts counts() const;
  void resetCounts();
  // How often each problem text came, and each reason an attempt failed,
  // since the last resetCounts.
  std::vector<std::pair<std::string, int>> refusals() const;
  std::vector<std::pair<std::string, int>> failures() const;

  // When nodra i's last ok answer came, when the attempt that got it began
  // (its connect), and when its session last ended; Clock's epoch when it
  // never did.
  Clock::time_point okAt(size_t i) const;
  Clock::time_point attemptAt(size_t i) const;
  Clock::time_point endedAt(size_t i) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nodra::bench
