// The client against a real etcd on loopback.
#include "etcd/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "etcd.h"

namespace nodra::etcd {
namespace {

using namespace std::chrono_literals;

// Returns null and records a non-fatal failure when the etcd cannot start, so each caller must
// ASSERT_TRUE on the pointer before using it. The default argument takes whatever
// test::Etcd::Options defaults to.
std::unique_ptr<test::Etcd> startEtcd(const test::Etcd::Options& opts = {}) {
  auto e = test::Etcd::start(opts);
  if (!e) ADD_FAILURE() << e.error().message();
  return e ? std::move(*e) : nullptr;
}

// Same pattern as startEtcd: Make's failure is recorded without stopping the test, and the
// caller's ASSERT_TRUE on the null pointer ends it.
std::shared_ptr<Client> clientOf(Options opts) {
  auto c = Client::Make(std::move(opts));
  if (!c) ADD_FAILURE() << c.error().message();
  return c ? *c : nullptr;
}

// Builds an endpoint on a port that test::freePort reports as free, so a connection there is
// expected to be refused. The tests use it as a member that does not answer.
std::string deadEndpoint() { return "http://127.0.0.1:" + std::to_string(test::freePort()); }

// What a Watcher reported, for a test to wait on.
class Inbox {
 public:
  // The callbacks run on the Watcher's thread, so each one takes mu_ before touching state and
  // then wakes any waiter. Both capture this, so the Inbox must outlive the returned Watcher; the
  // tests declare the Inbox first for that reason.
  std::unique_ptr<Watcher> watch(std::shared_ptr<Client> c, WatchRequest req) {
    auto w = Watcher::Start(
        std::move(c), std::move(req),
        [this](const WatchMessage& m) {
          std::lock_guard lock(mu_);
          // Messages are kept in delivery order, which the tests index into directly.
          messages_.push_back(m);
          cv_.notify_all();
        },
        [this](const Error& e) {
          std::lock_guard lock(mu_);
          // The watch's end is stored as its message; a later end would overwrite an earlier one.
          ended_ = e.message();
          cv_.notify_all();
        });
    if (!w) ADD_FAILURE() << w.error().message();
    return w ? std::move(*w) : nullptr;
  }

  // Waits until pred holds for the messages so far; false after limit.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = 30s) {
    // wait_for with a predicate checks pred under the lock before sleeping, again after each
    // notify and after spurious wakeups. It returns the predicate's last value, so false means the
    // limit ran out with pred still false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(messages_); });
  }
  bool waitForEnd(std::chrono::seconds limit = 30s) {
    // Same wait as waitFor, but on the end of the watch rather than on its messages.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_.has_value(); });
  }
  // Returns a copy so the caller can read it without holding mu_ while callbacks keep appending.
  std::vector<WatchMessage> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Empty while the watch has not ended, so `<< inbox.ended()` after a failed wait shows why the
  // watch stopped, or nothing if it is still running.
  std::string ended() {
    std::lock_guard lock(mu_);
    return ended_.value_or("");
  }

 private:
  // Guards messages_ and ended_, which the watch thread writes and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchMessage> messages_;
  // Stays empty until the end callback runs; waitForEnd waits on it being set.
  std::optional<std::string> ended_;
};

// Flattens the messages into one list, keeping order but losing message boundaries. For example,
// messages carrying 3 and 100 events give 103 events.
std::vector<Event> eventsOf(const std::vector<WatchMessage>& ms) {
  std::vector<Event> all;
  for (const WatchMessage& m : ms) all.insert(all.end(), m.events.begin(), m.events.end());
  return all;
}

// Only the first message is looked at, since the creation acknowledgement is expected to arrive
// before any events.
bool created(const std::vector<WatchMessage>& ms) { return !ms.empty() && ms[0].created; }

TEST(EtcdClient, MakeChecksEndpointsAndResolvesNamesOnce) {
  // Each case holds endpoints that Make must reject, with the exact message expected.
  struct Case {
    std::vector<std::string> endpoints;
    std::string want;
  } cases[] = {
      {{}, "etcd has no endpoint"},
      {{"https://10.0.0.1:2379", "10.0.0.2:2379"},
       "etcd endpoint 10.0.0.2:2379 is not like https://10.0.0.1:2379"},
      {{"https://etcd.test:2379"},
       "etcd endpoint https://etcd.test:2379: cannot resolve etcd.test: no such name"},
  };
  // Counts resolver calls, to show which endpoints are looked up.
  int asked = 0;
  // Fails only for etcd.test and maps every other name to loopback, so no real lookup happens.
  Resolver resolver = [&](const std::string& host) -> Result<std::vector<std::string>> {
    asked++;
    if (host == "etcd.test") return fail("cannot resolve etcd.test: no such name");
    return std::vector<std::string>{"127.0.0.1"};
  };
  // The cases fail in Make itself, before any request. The second case mixes an endpoint with a
  // scheme and one without, and the third fails at the resolver.
  for (const Case& c : cases) {
    auto client = Client::Make({.endpoints = c.endpoints, .resolve = resolver});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.want);
  }
  // Reset, because the failing cases may or may not have reached the resolver. The next call has
  // an IPv4 literal, a name and a bracketed IPv6 literal; only a.test should be looked up, so the
  // count is 1.
  asked = 0;
  auto ok =
      Client::Make({.endpoints = {"https://10.0.0.1:2379", "https://a.test:1", "https://[::1]:2"},
                    .resolve = resolver});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(asked, 1);  // addresses are not resolved
  // endpoints() gives the endpoints as written, not the addresses resolved for them.
  EXPECT_EQ((*ok)->endpoints(), (std::vector<std::string>{"https://10.0.0.1:2379",
                                                          "https://a.test:1", "https://[::1]:2"}));
  auto local = resolveHost("localhost");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_NE(std::ranges::find(*local, "127.0.0.1"), local->end());
}

TEST(EtcdClient, RequestsAndRefusals) {
  auto etcd = startEtcd();
  ASSERT_TRUE(etcd);
  auto c = clientOf({.endpoints = etcd->endpoints()});
  ASSERT_TRUE(c);
  const Context ctx;

  auto put = c->Put(ctx, {.key = "k", .value = "v1"});
  ASSERT_TRUE(put) << put.error().message();
  // Revision of the store right after the put. Later checks compare against it, and the
  // future-revision refusal is built from it.
  const int64_t rev = put->header.revision;
  auto got = c->Range(ctx, {.key = "k"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->kvs.size(), 1u);
  // First write of k, so its create and mod revisions both equal the put's revision, its version
  // is 1 and it has no lease, in etcd's KeyValue field order.
  EXPECT_EQ(got->kvs[0], (KeyValue{"k", rev, rev, 1, "v1", 0}));
  EXPECT_EQ(got->count, 1);
  auto missing = c->Range(ctx, {.key = "nope"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->kvs.empty());
  EXPECT_EQ(missing->count, 0);
  // A range that finds nothing still reports the store's current revision, which has not moved
  // since the put.
  EXPECT_EQ(missing->header.revision, rev);
  auto del = c->Delete(ctx, {.key = "k", .prevKv = true});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->deleted, 1);
  ASSERT_EQ(del->prevKvs.size(), 1u);
  EXPECT_EQ(del->prevKvs[0].value, "v1");

  // etcd picks the lease id, never 0 for a granted lease; the TTL is in seconds.
  auto lease = c->LeaseGrant(ctx, 60);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_NE(lease->id, 0);
  EXPECT_EQ(lease->ttl, 60);
  auto kept = c->LeaseKeepAlive(ctx, lease->id);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, 60);
  ASSERT_TRUE(c->LeaseRevoke(ctx, lease->id));
  // A keep-alive on a revoked lease is not an error: a TTL of 0 says the lease is gone.
  auto gone = c->LeaseKeepAlive(ctx, lease->id);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(*gone, 0);

  // Builds a transaction of n puts with no compare, so its success list runs.
  auto puts = [](int n) {
    TxnRequest t;
    for (int i = 0; i < n; i++) t.success.push_back(PutRequest{.key = "many/" + std::to_string(i)});
    return t;
  };
  // 128 operations is etcd's default per-transaction limit, the most accepted.
  auto most = c->Txn(ctx, puts(128));
  ASSERT_TRUE(most) << most.error().message();
  EXPECT_EQ(most->responses.size(), 128u);

  // Each refusal pairs a call with the exact message and the Status kind the error must carry. The
  // calls run in list order against state left by the steps above.
  struct Refusal {
    std::string name;
    std::function<Result<>()> call;
    std::string want;
    Status status;
  } refusals[] = {
      {"over 1.5 MiB",
       [&]() -> Result<> {
         // 1,600,000 bytes is over etcd's default request limit of 1.5 MiB (1,572,864 bytes).
         auto r = c->Put(ctx, {.key = "big", .value = std::string(1'600'000, 'x')});
         return r ? Result<>() : fail(r.error());
       },
       "etcd refused /v3/kv/put: etcdserver: request is too large", Status::InvalidArgument},
      {"129 operations",
       [&]() -> Result<> {
         // One operation over the 128 accepted above.
         auto r = c->Txn(ctx, puts(129));
         return r ? Result<>() : fail(r.error());
       },
       "etcd refused /v3/kv/txn: etcdserver: too many operations in txn request",
       Status::InvalidArgument},
      {"a put beside a range delete of its key",
       [&]() -> Result<> {
         // g/a lies in the deleted range [g/, g0), so two operations touch the same key and etcd
         // refuses the transaction.
         auto r = c->Txn(ctx, {.success = {PutRequest{.key = "g/a"},
                                           DeleteRequest{.key = "g/", .rangeEnd = "g0"}}});
         return r ? Result<>() : fail(r.error());
       },
       "etcd refused /v3/kv/txn: etcdserver: duplicate key given in txn request",
       Status::InvalidArgument},
      {"a put under an ended lease",
       [&]() -> Result<> {
         // This lease was revoked above, so a put naming it is refused as not found.
         auto r = c->Put(ctx, {.key = "leased", .lease = lease->id});
         return r ? Result<>() : fail(r.error());
       },
       "etcd refused /v3/kv/put: etcdserver: requested lease not found", Status::NotFound},
      {"revoking an ended lease", [&] { return c->LeaseRevoke(ctx, lease->id); },
       "etcd refused /v3/lease/revoke: etcdserver: requested lease not found", Status::NotFound},
      {"a future revision",
       [&]() -> Result<> {
         // Only a few revisions have passed since rev (the delete and the 128-put transaction), so
         // rev + 1000 is still in the future.
         auto r = c->Range(ctx, {.key = "k", .revision = rev + 1000});
         return r ? Result<>() : fail(r.error());
       },
       "etcd refused /v3/kv/range: etcdserver: mvcc: required revision is a future revision",
       Status::OutOfRange},
  };
  for (const Refusal& r : refusals) {
    auto result = r.call();
    ASSERT_FALSE(result) << r.name;
    EXPECT_EQ(result.error().message(), r.want) << r.name;
    EXPECT_TRUE(result.error().is(r.status)) << r.name;
  }
}

// Each compare target against a key with known revisions, version and value
// (binary, so the codec is in the loop); a transaction runs the list its
// compares choose, and answers each operation in order.
TEST(EtcdClient, TransactionsCompareAndRunOneList) {
  auto etcd = startEtcd();
  ASSERT_TRUE(etcd);
  auto c = clientOf({.endpoints = etcd->endpoints()});
  ASSERT_TRUE(c);
  const Context ctx;
  // Built with explicit lengths because the literals contain NUL bytes. absent differs from key in
  // its last byte and is never written.
  const std::string key("c\0\xff", 3), value("t\0wo", 4), absent("c\0\xfe", 3);
  auto first = c->Put(ctx, {.key = key, .value = "one"});
  ASSERT_TRUE(first) << first.error().message();
  auto second = c->Put(ctx, {.key = key, .value = value});
  ASSERT_TRUE(second);
  // key was created at the first put and last modified at the second, so its version is 2.
  const int64_t create = first->header.revision, mod = second->header.revision;
  using T = Compare::Target;
  using R = Compare::Result;

  // Each case is a compare list and whether it must hold. A key that does not exist has mod
  // revision 0 and version 0, which is why the absent cases hold.
  struct Case {
    std::vector<Compare> compare;
    bool want;
  } cases[] = {
      {{Compare::Mod(key, mod)}, true},
      {{Compare::Mod(key, create)}, false},
      {{Compare::Mod(key, 0)}, false},
      {{Compare::Mod(absent, 0)}, true},
      {{Compare::Version(key, 2)}, true},
      {{Compare::Version(key, 0)}, false},
      {{Compare::Version(absent, 0)}, true},
      {{Compare::Create(key, create)}, true},
      {{Compare::Create(key, mod)}, false},
      {{Compare::Value(key, value)}, true},
      {{Compare::Value(key, "t")}, false},
      {{{.key = key, .target = T::Mod, .result = R::Greater, .number = create}}, true},
      {{{.key = key, .target = T::Mod, .result = R::Less, .number = mod}}, false},
      {{{.key = key, .target = T::Version, .result = R::NotEqual, .number = 0}}, true},
      // Every key of a range must hold.
      {{{.key = "c", .rangeEnd = "d", .target = T::Mod, .result = R::Less, .number = mod + 1}},
       true},
      {{{.key = "c", .rangeEnd = "d", .target = T::Mod, .result = R::Less, .number = mod}}, false},
      // All compares must hold.
      {{Compare::Mod(key, mod), Compare::Value(key, "one")}, false},
  };
  // The success list reads key and the failure list reads absent, so the returned range's size
  // shows which list ran, apart from the succeeded flag.
  for (size_t i = 0; i < std::size(cases); i++) {
    auto t = c->Txn(ctx, {.compare = cases[i].compare,
                          .success = {RangeRequest{.key = key}},
                          .failure = {RangeRequest{.key = absent}}});
    ASSERT_TRUE(t) << i << ": " << t.error().message();
    EXPECT_EQ(t->succeeded, cases[i].want) << i;
    ASSERT_EQ(t->responses.size(), 1u) << i;
    EXPECT_EQ(std::get<RangeResponse>(t->responses[0]).kvs.size(), cases[i].want ? 1u : 0u) << i;
  }

  // Three operations in one list; the responses come back in the same order and share the
  // transaction's revision.
  auto t = c->Txn(ctx, {.compare = {Compare::Mod(key, mod)},
                        .success = {PutRequest{.key = "d", .value = "x"},
                                    RangeRequest{.key = "c", .rangeEnd = "e"},
                                    DeleteRequest{.key = key, .prevKv = true}}});
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->succeeded);
  ASSERT_EQ(t->responses.size(), 3u);
  auto& range = std::get<RangeResponse>(t->responses[1]);
  ASSERT_EQ(range.kvs.size(), 2u);  // the put is seen by the range after it
  // Keys come sorted bytewise, and "c\0\xff" sorts before "d".
  EXPECT_EQ(range.kvs[0].key, key);
  EXPECT_EQ(range.kvs[1].key, "d");
  auto& del = std::get<DeleteResponse>(t->responses[2]);
  EXPECT_EQ(del.deleted, 1);
  ASSERT_EQ(del.prevKvs.size(), 1u);
  EXPECT_EQ(del.prevKvs[0].value, value);
  EXPECT_EQ(std::get<PutResponse>(t->responses[0]).header.revision, t->header.revision);
}

// More keys than one page, binary ones (NUL and 0xff bytes), read at one
// revision however many pages it takes.
TEST(EtcdClient, RangeAllPagesAtOneRevision) {
  auto etcd = startEtcd();
  ASSERT_TRUE(etcd);
  auto c = clientOf({.endpoints = etcd->endpoints()});
  ASSERT_TRUE(c);
  const Context ctx;
  // Writes i as two big-endian bytes followed by 0xff, so byte order matches numeric order for i
  // below 65536. For example, 300 gives "p/" + 0x01 0x2c 0xff. Values below 256 give a NUL byte.
  auto keyOf = [](int i) {
    return std::string("p/") + static_cast<char>(i >> 8) + static_cast<char>(i & 0xff) + '\xff';
  };
  const int n = 2345;
  int64_t rev = 0;
  // Batches of 100 keep each transaction under the 128-operation limit. 2345 keys take 24
  // transactions, the last holding 45. rev ends as the revision of the last batch.
  for (int from = 0; from < n; from += 100) {
    TxnRequest t;
    for (int i = from; i < std::min(n, from + 100); i++) {
      t.success.push_back(PutRequest{.key = keyOf(i), .value = std::to_string(i)});
    }
    auto r = c->Txn(ctx, t);
    ASSERT_TRUE(r) << r.error().message();
    rev = r->header.revision;
  }
  // prefixEnd("p/") is "p0", the exclusive end of the range, so this key must never appear in a
  // prefix read.
  ASSERT_TRUE(c->Put(ctx, {.key = "p0", .value = "outside the prefix"}));
  // Ten more keys with empty values, written after rev, so only a read at the current revision
  // sees them.
  for (int i = n; i < n + 10; i++) ASSERT_TRUE(c->Put(ctx, {.key = keyOf(i)}));

  const RangeRequest prefix{.key = "p/", .rangeEnd = prefixEnd("p/")};
  RangeRequest before = prefix;
  before.revision = rev;
  // first is the index of the first expected key and want is how many keys are expected. With 2345
  // keys in pages of 7, the read at rev takes 335 pages.
  struct Case {
    RangeRequest req;
    int64_t pageSize;
    int first, want;
  } cases[] = {
      {prefix, 1000, 0, n + 10},
      {before, 1000, 0, n},
      {before, 7, 0, n},
      {{.key = keyOf(100), .rangeEnd = keyOf(130)}, 7, 100, 30},
      {{.key = keyOf(5)}, 7, 5, 1},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message()
                 << cs.first << "+" << cs.want << " in pages of " << cs.pageSize);
    auto all = c->RangeAll(ctx, cs.req, cs.pageSize);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->kvs.size(), static_cast<size_t>(cs.want));
    EXPECT_EQ(all->count, cs.want);
    EXPECT_FALSE(all->more);
    for (int i = 0; i < cs.want; i++) ASSERT_EQ(all->kvs[i].key, keyOf(cs.first + i)) << i;
    // Keys from n onward were written without a value.
    EXPECT_EQ(all->kvs[0].value, cs.first < n ? std::to_string(cs.first) : "");
  }

  // countOnly gives the count of the whole prefix (n + 10) but no pairs.
  auto count = c->Range(ctx, {.key = "p/", .rangeEnd = prefixEnd("p/"), .countOnly = true});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->count, n + 10);
  EXPECT_TRUE(count->kvs.empty());
  // keysOnly leaves values empty even though they are stored; the exclusive end keyOf(3) leaves
  // three keys.
  auto keys = c->Range(ctx, {.key = keyOf(0), .rangeEnd = keyOf(3), .keysOnly = true});
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->kvs.size(), 3u);
  EXPECT_EQ(keys->kvs[1].key, keyOf(1));
  EXPECT_EQ(keys->kvs[1].value, "");
}

// When a lease ends, by time or by revoke, its keys go, and a watch sees
// each go with its last value and lease.
TEST(EtcdClient, LeaseEndDeletesItsKeysAndTheWatchSeesIt) {
  auto etcd = startEtcd();
  ASSERT_TRUE(etcd);
  auto c = clientOf({.endpoints = etcd->endpoints()});
  ASSERT_TRUE(c);
  const Context ctx;
  // A 2 s TTL, so this lease expires while the test waits. The other lease is ended by revoke.
  auto brief = c->LeaseGrant(ctx, 2);
  auto revoked = c->LeaseGrant(ctx, 60);
  ASSERT_TRUE(brief && revoked);
  auto a = c->Put(ctx, {.key = "l/a", .value = "A", .lease = brief->id});
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(c->Put(ctx, {.key = "l/b", .value = "B", .lease = brief->id}));
  ASSERT_TRUE(c->Put(ctx, {.key = "l/c", .value = "C", .lease = revoked->id}));
  // The last argument asks for the lease's keys as well.
  auto status = c->LeaseTimeToLive(ctx, brief->id, true);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->grantedTtl, brief->ttl);
  // etcd gives a lease's keys, and deletes them, in no fixed order.
  std::sort(status->keys.begin(), status->keys.end());
  EXPECT_EQ(status->keys, (std::vector<std::string>{"l/a", "l/b"}));

  Inbox inbox;
  // Starting one revision after l/a's put leaves that put out, so the first event is the put of
  // l/b.
  auto watcher = inbox.watch(c, {.key = "l/",
                                 .rangeEnd = prefixEnd("l/"),
                                 .startRevision = a->header.revision + 1,
                                 .prevKv = true});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(c->LeaseRevoke(ctx, revoked->id));
  // The five events are the puts of l/b and l/c, the revoke's delete of l/c, and the expiry's
  // deletes of l/a and l/b.
  ASSERT_TRUE(inbox.waitFor([](const auto& ms) { return eventsOf(ms).size() >= 5; }))
      << inbox.ended();
  auto events = eventsOf(inbox.messages());
  // The puts of l/b and l/c, then the revoke, then the end of the brief lease.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kv.key, "l/b");
  EXPECT_EQ(events[1].kv.key, "l/c");
  std::vector<std::pair<std::string, int64_t>> deleted;
  // From the third event on, each one is a delete carrying the value and lease the key held before
  // it.
  for (size_t i = 2; i < events.size(); i++) {
    ASSERT_EQ(events[i].type, Event::Type::Delete) << i;
    ASSERT_TRUE(events[i].prevKv) << i;
    EXPECT_EQ(events[i].prevKv->key, events[i].kv.key);
    EXPECT_GE(events[i].kv.modRevision, events[i - 1].kv.modRevision);
    deleted.emplace_back(events[i].kv.key, events[i].prevKv->lease);
  }
  // The revoke's delete stays first; the expiry's two deletes come in no fixed order, so only they
  // are sorted.
  std::sort(deleted.begin() + 1, deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::pair<std::string, int64_t>>{
                         {"l/c", revoked->id}, {"l/a", brief->id}, {"l/b", brief->id}}));
  // A lease's keys go in one revision.
  EXPECT_EQ(events[3].kv.modRevision, events[4].kv.modRevision);

  auto after = c->LeaseKeepAlive(ctx, brief->id);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0);
  // etcd answers -1 as the TTL of a lease that no longer exists.
  auto ended = c->LeaseTimeToLive(ctx, brief->id, false);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ttl, -1);
  // Stop has run the end callback by the time it returns, with the cancellation's message.
  watcher->Stop();
  EXPECT_EQ(inbox.ended(), "context canceled");
}

// Events in order, one transaction in one message however large, progress
// messages, the cap on a message, and a watch from history that is gone.
TEST(EtcdClient, WatchMessages) {
  // The etcd sends progress messages to idle watches about once a second.
  auto etcd = startEtcd({.progressNotify = "1s"});
  ASSERT_TRUE(etcd);
  auto c = clientOf({.endpoints = etcd->endpoints()});
  ASSERT_TRUE(c);
  const Context ctx;
  auto seed = c->Put(ctx, {.key = "w/seed", .value = "s"});
  ASSERT_TRUE(seed);
  // Starts one revision after the seed's put, so that put is left out but its later delete is
  // seen.
  const WatchRequest from{.key = "w/",
                          .rangeEnd = prefixEnd("w/"),
                          .startRevision = seed->header.revision + 1,
                          .prevKv = true,
                          .progressNotify = true};
  Inbox inbox;
  auto watcher = inbox.watch(c, from);
  ASSERT_TRUE(watcher);
  // Once created, the watch gets each revision as it comes (history comes
  // in batches).
  ASSERT_TRUE(inbox.waitFor(created)) << inbox.ended();

  // One transaction of three operations, which must arrive as one message with three events.
  auto small =
      c->Txn(ctx, {.success = {PutRequest{.key = "w/1", .value = "one"}, PutRequest{.key = "w/2"},
                               DeleteRequest{.key = "w/seed", .prevKv = true}}});
  ASSERT_TRUE(small) << small.error().message();
  // 100 puts of 12,000 bytes, about 1.2 MB, below the 1.5 MiB limit and past the 64 KiB cap used
  // later.
  TxnRequest big;
  for (int i = 0; i < 100; i++) {
    big.success.push_back(
        PutRequest{.key = "w/big/" + std::to_string(i), .value = std::string(12'000, 'v')});
  }
  auto large = c->Txn(ctx, big);
  ASSERT_TRUE(large) << large.error().message();

  // A message with neither creation nor events at the large transaction's revision is a progress
  // message. It means the watch has delivered everything up to that revision.
  auto progressed = [&](const std::vector<WatchMessage>& ms) {
    return std::ranges::any_of(ms, [&](const WatchMessage& m) {
      return !m.created && m.events.empty() && m.header.revision == large->header.revision;
    });
  };
  ASSERT_TRUE(inbox.waitFor(progressed)) << inbox.ended();
  auto ms = inbox.messages();
  ASSERT_TRUE(created(ms));
  // At least the creation, the small transaction, the large one and a progress message.
  ASSERT_GE(ms.size(), 4u);
  const auto& first = ms[1].events;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].kv,
            (KeyValue{"w/1", small->header.revision, small->header.revision, 1, "one", 0}));
  EXPECT_EQ(first[1].kv.key, "w/2");
  EXPECT_EQ(first[2].type, Event::Type::Delete);
  EXPECT_EQ(first[2].kv.key, "w/seed");
  EXPECT_EQ(first[2].kv.modRevision, small->header.revision);
  ASSERT_TRUE(first[2].prevKv);
  EXPECT_EQ(first[2].prevKv->value, "s");
  EXPECT_EQ(ms[1].header.revision, small->header.revision);
  EXPECT_EQ(ms[2].events.size(), 100u);
  EXPECT_EQ(ms[2].events[99].kv.value.size(), 12'000u);
  watcher->Stop();

  // The same watch with a cap below the large message: now that both
  // transactions are history, they come in one message.
  auto capped = clientOf({.endpoints = etcd->endpoints(), .maxWatchLine = 65536});
  ASSERT_TRUE(capped);
  int seen = 0;
  // Watch runs in this thread and returns when the stream fails or the callback returns false.
  // This callback always returns true.
  auto r = capped->Watch(ctx, from, [&](const WatchMessage& m) {
    if (m.created || !m.events.empty()) seen++;
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "etcd at " + etcd->endpoint(0) +
                                     " sent a watch message that does not read: etcd sent a "
                                     "line longer than 65536 bytes");
  // Only the creation message got through before the oversized message ended the watch.
  EXPECT_EQ(seen, 1);

  // History before a compaction is gone: etcd says where it starts now.
  ASSERT_TRUE(etcd->compact(large->header.revision));
  std::vector<WatchMessage> got;
  // Returning false on the canceled message stops Watch, which then reports success.
  auto gone = c->Watch(ctx, from, [&](const WatchMessage& m) {
    got.push_back(m);
    return !m.canceled;
  });
  ASSERT_TRUE(gone) << gone.error().message();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].created);
  EXPECT_TRUE(got[1].canceled);
  EXPECT_EQ(got[1].compactRevision, large->header.revision);
}

// A dead endpoint is passed over for the next; none alive is said plainly,
// and a watch whose etcd goes away says so.
TEST(EtcdClient, EndpointsInTurnAndEtcdGone) {
  auto etcd = startEtcd();
  ASSERT_TRUE(etcd);
  const Context ctx;
  const std::string dead = deadEndpoint(), dead2 = deadEndpoint();
  // The dead endpoint comes first, so each request tries it and moves on to the live one.
  auto c = clientOf({.endpoints = {dead, etcd->endpoint(0)}});
  ASSERT_TRUE(c);
  auto put = c->Put(ctx, {.key = "k", .value = "v"});
  ASSERT_TRUE(put) << put.error().message();
  Inbox inbox;
  // The watch has its own client with the same endpoints, so it too has to pass over the dead one.
  auto watcher = inbox.watch(clientOf({.endpoints = {dead, etcd->endpoint(0)}}), {.key = "k"});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(inbox.waitFor(created)) << inbox.ended();

  auto none = clientOf({.endpoints = {dead, dead2}});
  ASSERT_TRUE(none);
  auto r = none->Range(ctx, {.key = "k"});
  ASSERT_FALSE(r);
  // The message lists every endpoint tried, then names the request that failed last.
  const std::string prefix = "etcd does not answer at " + dead + ", " + dead2 + ": POST " + dead2;
  EXPECT_TRUE(r.error().message().starts_with(prefix + "/v3/kv/range: ")) << r.error().message();
  auto w = none->Watch(ctx, {.key = "k"}, [](const WatchMessage&) { return true; });
  ASSERT_FALSE(w);
  EXPECT_TRUE(
      w.error().message().starts_with("etcd does not answer at " + dead + ", " + dead2 + ": POST "))
      << w.error().message();

  // Stopping the only live member ends the watch from that member's side.
  etcd->stop(0);
  ASSERT_TRUE(inbox.waitForEnd());
  EXPECT_TRUE(inbox.ended().starts_with("etcd at " + etcd->endpoint(0) + " ended the watch"))
      << inbox.ended();
  // With the live member stopped, both endpoints of c are dead.
  auto down = c->Range(ctx, {.key = "k"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("etcd does not answer at " + dead + ", " +
                                                 etcd->endpoint(0) + ": "))
      << down.error().message();
}

// Of three members, one lost changes nothing; with two lost the last one
// has no leader, says so at once, ends its watches, and the client moves on
// to an endpoint that answers.
TEST(EtcdClient, MemberWithoutLeader) {
  auto cluster = startEtcd({.members = 3});
  ASSERT_TRUE(cluster);
  const Context ctx;
  auto all = clientOf({.endpoints = cluster->endpoints()});
  ASSERT_TRUE(all);
  // A client that reaches only the third member, so it cannot move elsewhere once that member
  // loses its leader.
  auto third = clientOf({.endpoints = {cluster->endpoint(2)}});
  ASSERT_TRUE(third);

  // Should the lost member have led, the others are without a leader until
  // they elect one (and end their watches meanwhile): the write is made
  // again until it goes through, and the watch starts from its revision.
  cluster->kill(0);
  auto put = all->Put(ctx, {.key = "k", .value = "with two of three"});
  // Retries every 200 ms for up to 20 s while the remaining two members elect a leader.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !put && std::chrono::steady_clock::now() < until;
       put = all->Put(ctx, {.key = "k", .value = "with two of three"})) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(put) << put.error().message();
  Inbox inbox;
  // Starting at the put's own revision makes the put the watch's first event, however late the
  // watch starts.
  auto watcher = inbox.watch(third, {.key = "k", .startRevision = put->header.revision});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(inbox.waitFor([](const auto& ms) { return eventsOf(ms).size() == 1; }))
      << inbox.ended();

  // One of three members cannot make a quorum on its own.
  cluster->kill(1);
  // The member notices within an election time-out or so.
  auto limit = std::chrono::steady_clock::now() + 30s;
  // Polls until a range on the last member fails, which happens once it notices it has no leader.
  while (third->Range(ctx, {.key = "k"}) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(200ms);
  }
  // Times a fresh request, now that the member is known to have no leader.
  auto start = std::chrono::steady_clock::now();
  auto r = third->Range(ctx, {.key = "k"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "etcd does not answer at " + cluster->endpoint(2) + ": etcdserver: no leader");
  EXPECT_TRUE(r.error().is(Status::Unavailable));
  EXPECT_LT(took, 5s);  // etcd would wait 7 s for a leader without the header

  ASSERT_TRUE(inbox.waitForEnd());
  EXPECT_EQ(inbox.ended(),
            "etcd at " + cluster->endpoint(2) + " ended the watch: etcdserver: no leader");

  auto other = startEtcd();
  ASSERT_TRUE(other);
  // The first endpoint has no leader and the second is a separate single-member etcd. An
  // Unavailable answer makes the client move to the next endpoint.
  auto mixed = clientOf({.endpoints = {cluster->endpoint(2), other->endpoint(0)}});
  ASSERT_TRUE(mixed);
  auto moved = mixed->Put(ctx, {.key = "k", .value = "elsewhere"});
  EXPECT_TRUE(moved) << moved.error().message();
}

TEST(EtcdClient, ClientCertificates) {
  auto etcd = startEtcd({.tls = true});
  ASSERT_TRUE(etcd);
  const Context ctx;
  const int port = etcd->clientPort(0);
  // Returns null and records a failure when the files do not load.
  auto load = [](const std::string& ca, const std::string& cert, const std::string& key) {
    auto tls = HttpTls::Load(ca, cert, key);
    if (!tls) ADD_FAILURE() << tls.error().message();
    return tls ? *tls : nullptr;
  };
  // Sends every name to loopback, so the endpoint's name only matters for the certificate check.
  Resolver pinned = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  const std::string url = etcd->endpoint(0);
  struct Case {
    std::string name;
    std::string endpoint;
    std::shared_ptr<const HttpTls> tls;
    bool ok;
  } cases[] = {
      {"the set's CA and a client certificate", url, etcd->clientTls(), true},
      // etcd.test resolves nowhere: only the pinned address reaches it, and
      // the certificate is checked against the name.
      {"a pinned name on the certificate", "https://etcd.test:" + std::to_string(port),
       etcd->clientTls(), true},
      {"a pinned name not on it", "https://other.test:" + std::to_string(port), etcd->clientTls(),
       false},
      {"no client certificate", url, load(etcd->caFile(), "", ""), false},
      {"a certificate of another CA", url,
       load(etcd->caFile(), etcd->strangerCert(), etcd->strangerKey()), false},
      {"the system's roots", url, load("", etcd->clientCert(), etcd->clientKey()), false},
  };
  // Make succeeds for every case; a TLS failure only shows up on the first request, with the
  // endpoint named twice in its message.
  for (const Case& cs : cases) {
    auto c = clientOf({.endpoints = {cs.endpoint}, .tls = cs.tls, .resolve = pinned});
    ASSERT_TRUE(c) << cs.name;
    auto r = c->Put(ctx, {.key = "k", .value = cs.name});
    EXPECT_EQ(bool(r), cs.ok) << cs.name << ": " << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("etcd does not answer at " + cs.endpoint +
                                                  ": POST " + cs.endpoint + "/v3/kv/put: "))
          << cs.name << ": " << r.error().message();
    }
  }

  // Built without the pinned resolver, so it connects by the endpoint as written.
  auto c = clientOf({.endpoints = {url}, .tls = etcd->clientTls()});
  ASSERT_TRUE(c);
  Inbox inbox;
  // Revision 1 replays all history of k: one put for each case that succeeded, in case order.
  auto watcher = inbox.watch(c, {.key = "k", .startRevision = 1});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(inbox.waitFor([](const auto& ms) { return eventsOf(ms).size() == 2; }))
      << inbox.ended();
  // The second successful put came from the pinned-name case.
  EXPECT_EQ(eventsOf(inbox.messages())[1].kv.value, "a pinned name on the certificate");

  // Each Bad pairs files that HttpTls::Load must reject with its exact message: a missing CA file,
  // a key read as a CA or certificate, a certificate read as a key, a key of another certificate,
  // and a certificate without a key.
  struct Bad {
    std::string ca, cert, key, want;
  } bad[] = {
      {etcd->caFile() + ".nope", "", "",
       "open " + etcd->caFile() + ".nope: no such file or directory"},
      {etcd->clientKey(), "", "", etcd->clientKey() + ": no certificate could be read"},
      {"", etcd->clientKey(), etcd->clientKey(),
       etcd->clientKey() + ": no certificate could be read"},
      {"", etcd->clientCert(), etcd->clientCert(),
       etcd->clientCert() + ": no private key could be read"},
      {"", etcd->clientCert(), etcd->strangerKey(),
       etcd->strangerKey() + " is not the key of " + etcd->clientCert()},
      {"", etcd->clientCert(), "", "a client certificate and its key go together"},
  };
  for (const Bad& b : bad) {
    auto tls = HttpTls::Load(b.ca, b.cert, b.key);
    ASSERT_FALSE(tls) << b.want;
    EXPECT_EQ(tls.error().message(), b.want);
  }
}

}  // namespace
}  // namespace nodra::etcd
