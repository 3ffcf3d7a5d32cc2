// How long a nodra waits before it connects to the relay again. A relay
// that restarts ends every control session at once; if every nodra came back
// after the same fixed wait, they would all knock in the same second, and
// again together at each retry while the relay is still down. So each wait
// is drawn at random between zero and a ceiling ("full jitter"), and the
// ceiling doubles from 1 s up to 60 s with every attempt that fails or
// session that ends early. A session that lasted starts over at 1 s: the
// relay was fine, and its next trouble is a new one.
#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace nodra::peer {

class Backoff {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kFirst = std::chrono::seconds(1);
  static constexpr Duration kMost = std::chrono::seconds(60);
  // A session that was up this long ended for a reason of its own.
  static constexpr Duration kLasted = std::chrono::seconds(60);

  explicit Backoff(uint64_t seed = std::random_device{}()) : random_(seed) {}

  // The wait after an attempt that failed (no session came of it).
  Duration afterFailure() { return draw(); }

  // The wait after a session that the relay accepted and that was up for
  // `up` before it ended.
  Duration afterSession(std::chrono::steady_clock::duration up) {
    if (up >= kLasted) ceiling_ = kFirst;
    return draw();
  }

  // The ceiling the next wait is drawn under.
  Duration ceiling() const { return ceiling_; }

 private:
  Duration draw() {
    std::uniform_int_distribution<Duration::rep> pick(0, ceiling_.count());
    Duration wait(pick(random_));
    ceiling_ = std::min(ceiling_ * 2, kMost);
    return wait;
  }

  std::mt19937_64 random_;
  Duration ceiling_ = kFirst;
};

}  // namespace nodra::peer
