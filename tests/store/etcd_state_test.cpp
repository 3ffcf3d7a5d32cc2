// What only a store in etcd has to get right: writers that meet between a
// change's read and its commit, the claims a group's removal leaves behind,
// records that do not read, and a set with ten thousand nodras.
#include "store/etcd_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "identity/identity.h"
#include "store/records.h"
#include "store_fixture.h"

namespace nodra {
namespace {

const char* kNotACode =
    "that is not a join code this relay made, or it was used or is more than a day old; make "
    "another with: nodra-relay code";

std::string fp(char c) { return std::string(64, c); }

template <typename T>
std::string messageOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

class EtcdStoreTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (HasFatalFailure()) return;
    // A second writer on the same keys, and the first one made
    // interposable.
    other = store;
    auto mine = std::make_shared<store::EtcdState>(*store.Etcd);
    interposable = mine.get();
    store.Etcd = mine;
  }
  std::string code(std::string_view group = "") {
    auto c = other.NewCode(group);
    EXPECT_TRUE(c) << messageOf(c);
    return c.value_or("");
  }
  // Runs op with meanwhile run once, between op's first read and its commit.
  template <typename Op>
  auto meeting(const std::function<void()>& meanwhile, Op op) {
    interposable->interposeBeforeCommit([&, once = true]() mutable {
      if (std::exchange(once, false)) meanwhile();
    });
    auto result = op();
    interposable->interposeBeforeCommit(nullptr);
    return result;
  }
  std::vector<std::string> names(std::string_view group = "") {
    std::vector<std::string> out;
    auto listed = store.List(group);
    EXPECT_TRUE(listed) << messageOf(listed);
    for (const Nodra& n : listed.value_or(std::vector<Nodra>{})) out.push_back(n.Name);
    return out;
  }

  Store other;
  store::EtcdState* interposable = nullptr;
};

TEST_P(EtcdStoreTest, AWriterBetweenReadAndCommitIsSeenAsIfItCameFirst) {
  ASSERT_TRUE(store.AddGroup("smith", ""));
  ASSERT_TRUE(store.AddGroup("jones", ""));

  // Two joins with one code: the other's lands first, ours finds the code used.
  const std::string shared = code();
  auto second = meeting([&] { ASSERT_TRUE(other.JoinUnless(shared, fp('a'), "a.home.test")); },
                        [&] { return store.JoinUnless(shared, fp('b'), "b.home.test"); });
  EXPECT_EQ(messageOf(second), kNotACode);

  // The name taken meanwhile by another identity.
  const std::string mine = code(), theirs = code();
  auto taken = meeting([&] { ASSERT_TRUE(other.JoinUnless(theirs, fp('c'), "c.home.test")); },
                       [&] { return store.JoinUnless(mine, fp('d'), "c.home.test"); });
  EXPECT_EQ(messageOf(taken),
            "another nodra has joined as c.home.test; to free the name, on the relay: "
            "nodra-relay remove c.home.test");
  EXPECT_TRUE(store.JoinUnless(mine, fp('d'), "d.home.test"));

  // The same group made twice.
  auto twice = meeting([&] { ASSERT_TRUE(other.AddGroup("brown", "")); },
                       [&] { return store.AddGroup("brown", "again"); });
  EXPECT_EQ(messageOf(twice), "there is a group brown already");

  // Held while it was removed.
  auto gone = meeting([&] { ASSERT_TRUE(other.Remove("d.home.test")); },
                      [&] { return store.Hold("d.home.test", true); });
  EXPECT_EQ(messageOf(gone), "no nodra has joined as d.home.test");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.home.test", "c.home.test"}));

  // A group removed while one of its nodras moves out of it: that one stays
  // and is not reported. etcd's compare over the group's range cannot see a
  // key that went, so this holds only through removals.
  ASSERT_TRUE(store.JoinUnless(code("smith"), fp('e'), "e.home.test"));
  ASSERT_TRUE(store.JoinUnless(code("smith"), fp('f'), "f.home.test"));
  const std::string intoJones = code("jones");
  auto removed = meeting([&] { ASSERT_TRUE(other.JoinUnless(intoJones, fp('f'), "f.home.test")); },
                         [&] { return store.RemoveGroup("smith"); });
  ASSERT_TRUE(removed) << messageOf(removed);
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ((*removed)[0].Name, "e.home.test");
  EXPECT_EQ(names("jones"), (std::vector<std::string>{"f.home.test"}));

  // A group removed while a nodra joins it: the newcomer goes too, and is
  // reported.
  ASSERT_TRUE(store.JoinUnless(code("brown"), fp('h'), "h.home.test"));
  const std::string intoBrown = code("brown");
  removed = meeting([&] { ASSERT_TRUE(other.JoinUnless(intoBrown, fp('g'), "g.home.test")); },
                    [&] { return store.RemoveGroup("brown"); });
  ASSERT_TRUE(removed) << messageOf(removed);
  ASSERT_EQ(removed->size(), 2u);
  EXPECT_EQ((*removed)[1].Name, "g.home.test");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.home.test", "c.home.test", "f.home.test"}));

  // Codes made at once by several writers are all kept.
  ASSERT_TRUE(meeting([&] { code("jones"); }, [&] { return store.NewCode("jones"); }));
  auto groups = store.Groups().value();
  auto jones = std::find_if(groups.begin(), groups.end(),
                            [](const GroupCount& g) { return g.ID == "jones"; });
  ASSERT_NE(jones, groups.end());
  EXPECT_EQ(jones->Codes, 2);
}

TEST_P(EtcdStoreTest, ClaimsLeftByARemovedGroupLeadNowhere) {
  ASSERT_TRUE(store.AddGroup("smith", ""));
  ASSERT_TRUE(store.JoinUnless(code("smith"), fp('a'), "a.home.test"));
  ASSERT_TRUE(store.SetOutside(fp('a'), true));
  ASSERT_EQ(store.RemoveGroup("smith").value().size(), 1u);

  EXPECT_FALSE(store.ByFingerprint(fp('a')).value());
  EXPECT_FALSE(store.Remove("a.home.test").value());
  EXPECT_EQ(messageOf(store.Hold("a.home.test", true)), "no nodra has joined as a.home.test");
  EXPECT_EQ(messageOf(store.SetOutside(fp('a'), true)), "this nodra has not joined this relay");

  // The name and the identity are free again, each on its own.
  auto b = store.JoinUnless(code(), fp('b'), "a.home.test");
  ASSERT_TRUE(b) << messageOf(b);
  clock = clock.addSeconds(5);
  auto a = store.JoinUnless(code(), fp('a'), "c.home.test");
  ASSERT_TRUE(a) << messageOf(a);
  EXPECT_FALSE(a->Outside);
  EXPECT_EQ(a->Joined, clock);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.home.test", "c.home.test"}));
}

TEST_P(EtcdStoreTest, ARecordThatDoesNotReadOrAnEtcdThatDoesNotAnswerIsNeverNotJoined) {
  ASSERT_TRUE(store.JoinUnless(code(), fp('a'), "a.home.test"));
  const std::string key = store.Etcd->prefix() + "groups/default/nodras/" + fp('a');
  ASSERT_TRUE(store.Etcd->client().Put(Context(), etcd::PutRequest{.key = key, .value = "{"}));
  auto broken = store.ByFingerprint(fp('a'));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("etcd key " + key + ": ")) << messageOf(broken);
  EXPECT_FALSE(store.SetOutside(fp('a'), true));
  EXPECT_FALSE(store.List(""));

  const std::string dead = "http://127.0.0.1:" + std::to_string(test::freePort());
  auto client = etcd::Client::Make({.endpoints = {dead}, .timeout = std::chrono::seconds(2)});
  ASSERT_TRUE(client);
  Store away{store.Dir, nullptr, std::make_shared<const store::EtcdState>(*client, "/x/")};
  for (const std::string& message :
       {messageOf(away.ByFingerprint(fp('a'))), messageOf(away.NewCode("")),
        messageOf(away.Remove("a.home.test")), messageOf(away.Domains())}) {
    EXPECT_TRUE(message.starts_with("etcd does not answer at " + dead + ": ")) << message;
  }
  EXPECT_EQ(away.TokenFor("a.home.test").Token, "");
}

TEST_P(EtcdStoreTest, TenThousandNodrasAreListedCountedAndRemovedAtOnce) {
  ASSERT_TRUE(store.AddGroup("many", ""));
  const std::string& p = store.Etcd->prefix();
  constexpr int kNodras = 10000, kPerTxn = 40;
  for (int from = 0; from < kNodras; from += kPerTxn) {
    etcd::TxnRequest txn;
    for (int i = from; i < from + kPerTxn; i++) {
      const Nodra n{
          fmt::format("{:064x}", i), fmt::format("n{}.home.test", i), true, clock, "many", false};
      txn.success.emplace_back(etcd::PutRequest{.key = p + "groups/many/nodras/" + n.Fingerprint,
                                                .value = store::encodeRecord(n)});
      txn.success.emplace_back(
          etcd::PutRequest{.key = p + "names/" + n.Name, .value = n.Fingerprint});
      txn.success.emplace_back(
          etcd::PutRequest{.key = p + "fingerprints/" + n.Fingerprint, .value = "many"});
    }
    ASSERT_TRUE(store.Etcd->client().Txn(Context(), txn));
  }
  ASSERT_TRUE(store.JoinUnless(code(), fp('a'), "a.home.test"));

  EXPECT_EQ(store.List("many").value().size(), size_t{kNodras});
  auto groups = store.Groups().value();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].ID, "many");
  EXPECT_EQ(groups[1].Nodras, kNodras);
  EXPECT_TRUE(store.ByFingerprint(fmt::format("{:064x}", 9999)).value());

  auto removed = store.RemoveGroup("many");
  ASSERT_TRUE(removed) << messageOf(removed);
  EXPECT_EQ(removed->size(), size_t{kNodras});
  EXPECT_EQ(removed->front().Name, "n0.home.test");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.home.test"}));
}

INSTANTIATE_TEST_SUITE_P(, EtcdStoreTest, ::testing::Values(Backend::Etcd), backendName);

}  // namespace
}  // namespace nodra
