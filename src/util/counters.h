// Counters of what the relay has done, for its metrics. Each thread adds to
// slots of its own, with a plain load and store and no shared cache line, so
// counting costs the data path nothing it would notice; a reader sums every
// thread's slots (and what ended threads left behind) when it asks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nodra::counters {

enum class Counter : int {
  SessionsStarted,
  SessionsEnded,
  NodraHandshakesFailed,
  OutsideAccepted,
  OutsideSpliced,
  // Outside connections refused, by reason.
  RefusedNoSuchNodra,
  RefusedOutsideOff,
  RefusedPerMinute,
  RefusedPerAddress,
  RefusedBlocked,
  RefusedNoAnswer,
  RefusedBadClientHello,
  RefusedMemberUnreachable,
  BytesToNodra,
  BytesFromNodra,
  AcceptBackoffs,
  DnsApiOK,
  DnsApiRefused,
  DnsApiFailed,
  AcmeOK,
  AcmeRefused,
  AcmeFailed,
  StoreFailed,
  kCount
};

inline constexpr size_t kCounters = static_cast<size_t>(Counter::kCount);

// Adds n to this thread's slot of c.
void add(Counter c, uint64_t n = 1);
// Everything added to c so far, by every thread.
uint64_t total(Counter c);

}  // namespace nodra::counters
