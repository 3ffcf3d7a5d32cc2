// The waits between a nodra's attempts to reach its relay: bounded by a
// ceiling that grows to a minute, spread at random below it, and short
// again after a session that lasted.
#include "backoff.h"

#include <gtest/gtest.h>

#include <map>

namespace nodra::peer {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(Backoff, CeilingDoublesToAMinute) {
  Backoff b(1);
  const ms ceilings[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (ms ceiling : ceilings) {
    EXPECT_EQ(b.ceiling(), ceiling);
    ms wait = b.afterFailure();
    EXPECT_GE(wait, 0ms);
    EXPECT_LE(wait, ceiling);
  }
}

// A relay restart ends a thousand sessions in the same instant; their
// fourth waits (under 8 s) must not bunch up in any one second.
TEST(Backoff, NodrasComeBackSpreadOut) {
  std::map<long, int> perSecond;
  for (uint64_t seed = 0; seed < 1000; seed++) {
    Backoff b(seed);
    b.afterSession(10s);
    b.afterFailure();
    b.afterFailure();
    ms wait = b.afterFailure();
    ASSERT_LE(wait, 8s);
    perSecond[std::chrono::duration_cast<std::chrono::seconds>(wait).count()]++;
  }
  EXPECT_GE(perSecond.size(), 8u);
  for (auto [second, n] : perSecond) EXPECT_LT(n, 250) << "in second " << second;
}

TEST(Backoff, StartsOverOnlyAfterASessionThatLasted) {
  Backoff b(7);
  for (int i = 0; i < 4; i++) b.afterFailure();
  ASSERT_EQ(b.ceiling(), 16s);
  // Sessions the relay ends at once (a copy of this nodra elsewhere, a
  // relay in trouble) keep the waits growing.
  EXPECT_LE(b.afterSession(59s), 16s);
  EXPECT_EQ(b.ceiling(), 32s);
  EXPECT_LE(b.afterSession(60s), 1s);
  EXPECT_EQ(b.ceiling(), 2s);
}

}  // namespace
}  // namespace nodra::peer
