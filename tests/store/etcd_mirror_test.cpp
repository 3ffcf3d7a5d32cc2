// The relay's copy of a set's records: it follows every change, and when
// the history it needs is gone it loads anew and still tells what changed.
#include "store/etcd_mirror.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "etcd.h"
#include "support.h"

namespace nodra {
namespace {

using namespace std::chrono_literals;

std::string fp(char c) { return std::string(64, c); }

TEST(EtcdMirror, FollowsChangesAndReloadsAfterACompactedGap) {
  auto etcd = test::Etcd::start({.members = 3});
  ASSERT_TRUE(etcd) << etcd.error().message();
  auto all = etcd::Client::Make({.endpoints = (*etcd)->endpoints()});
  // The copy talks to the first member only, so that it can be cut off.
  auto first = etcd::Client::Make({.endpoints = {(*etcd)->endpoint(0)}});
  ASSERT_TRUE(all && first);
  Store writer{"/nonexistent", nullptr, std::make_shared<const store::EtcdState>(*all, "/p/")};
  auto state = std::make_shared<const store::EtcdState>(*first, "/p/");

  auto code = [&](std::string_view group = "") { return writer.NewCode(group).value(); };
  ASSERT_TRUE(writer.JoinUnless(code(), fp('a'), "a.home.test"));
  ASSERT_TRUE(writer.JoinUnless(code(), fp('b'), "b.home.test"));

  std::mutex mu;
  std::set<std::string> heard;
  auto mirror = store::EtcdMirror::Start(state, nullptr);
  ASSERT_TRUE(mirror);
  (*mirror)->subscribe([&](const store::EtcdMirror::Changes& c) {
    std::lock_guard lock(mu);
    heard.insert(c.fingerprints.begin(), c.fingerprints.end());
  });
  auto revision = [&] {
    return all.value()->Range(Context(), {.key = "/p/"}).value().header.revision;
  };
  auto heardNow = [&] {
    std::lock_guard lock(mu);
    return std::exchange(heard, {});
  };
  ASSERT_TRUE((*mirror)->waitFor(revision(), 10s));
  EXPECT_EQ((*mirror)->byFingerprint(fp('a')).value()->Name, "a.home.test");
  EXPECT_FALSE((*mirror)->byFingerprint(fp('z')).value());

  ASSERT_TRUE(writer.Hold("a.home.test", true));
  ASSERT_TRUE((*mirror)->waitFor(revision(), 10s));
  EXPECT_TRUE((*mirror)->byFingerprint(fp('a')).value()->Held);
  EXPECT_EQ(heardNow(), (std::set<std::string>{fp('a')}));

  // Cut off, the copy misses a removal, a move and a join, and the history
  // of them is compacted away before it is back.
  (*etcd)->stop(0);
  ASSERT_TRUE(writer.AddGroup("smith", ""));
  ASSERT_TRUE(writer.Remove("b.home.test"));
  ASSERT_TRUE(writer.JoinUnless(code("smith"), fp('a'), "a.home.test"));
  ASSERT_TRUE(writer.JoinUnless(code(), fp('c'), "c.home.test"));
  const int64_t now = revision();
  ASSERT_TRUE((*etcd)->compact(now));
  ASSERT_TRUE((*etcd)->restart(0));
  ASSERT_TRUE((*mirror)->waitFor(now, 30s)) << (*etcd)->logs();
  EXPECT_EQ(heardNow(), (std::set<std::string>{fp('a'), fp('b'), fp('c')}));
  EXPECT_FALSE((*mirror)->byFingerprint(fp('b')).value());
  EXPECT_EQ((*mirror)->byFingerprint(fp('a')).value()->Group, "smith");
  EXPECT_EQ((*mirror)->byFingerprint(fp('c')).value()->Name, "c.home.test");
  (*mirror)->Stop();
}

}  // namespace
}  // namespace nodra
