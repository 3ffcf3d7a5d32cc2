#include "util/counters.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace nodra::counters {
namespace {

struct Slots;

// The live threads' slots and the sums of the threads that ended. Never
// destroyed: threads may end after static destructors ran.
struct Registry {
  std::mutex mu;
  std::vector<Slots*> live;
  std::array<uint64_t, kCounters> ended{};
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// One thread's counts. Only its own thread writes them; the atomics let a
// reader on another thread load them without a data race.
struct alignas(64) Slots {
  std::array<std::atomic<uint64_t>, kCounters> v{};
  Slots() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.live.push_back(this);
  }
  ~Slots() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (size_t i = 0; i < kCounters; i++) r.ended[i] += v[i].load(std::memory_order_relaxed);
    std::erase(r.live, this);
  }
};

thread_local Slots mine;

}  // namespace

void add(Counter c, uint64_t n) {
  auto& slot = mine.v[static_cast<size_t>(c)];
  slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

uint64_t total(Counter c) {
  const auto i = static_cast<size_t>(c);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  uint64_t sum = r.ended[i];
  for (const Slots* s : r.live) sum += s->v[i].load(std::memory_order_relaxed);
  return sum;
}

}  // namespace nodra::counters
