/*
 * Tests Context trees: cancellation reaches descendants but not ancestors, a deadline ends sleep
 * and binds children with longer timeouts, and cancel on one thread wakes a sleeper on another.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace nodra {
namespace {

using namespace std::chrono_literals;

// The grandchild's own hour-long timeout does not protect it from its parent's cancellation.
TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_FALSE(root.done());
  ASSERT_TRUE(grandchild.err());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_TRUE(Context::isCanceled(*grandchild.err()));
  // A child made after the cancellation is born done.
  EXPECT_TRUE(child.withCancel().done());
}

// A child's longer timeout cannot outlast its parent's 20 ms deadline; sleep returns false when
// the context ends first and true when the full time passes.
TEST(Context, DeadlineEndsSleepAndIsInherited) {
  Context ctx = Context().withTimeout(20ms);
  Context longer = ctx.withTimeout(1h);
  EXPECT_FALSE(ctx.sleep(10s));
  ASSERT_TRUE(longer.err());
  EXPECT_EQ(longer.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(Context().sleep(1ms));
}

// sleep must return after about 20 ms, not after 30 s.
TEST(Context, CancelWakesASleeperOnAnotherThread) {
  Context ctx = Context().withCancel();
  std::thread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(ctx.sleep(30s));
  t.join();
}

}  // namespace
}  // namespace nodra
