// Name pointing against the fake Cloudflare API, with a real store for the
// domain tokens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "acme/acme.h"
#include "daemon/certificate.h"
#include "daemon/janitor.h"
#include "daemon/relayd.h"
#include "etcd.h"
#include "fake_cloudflare.h"
#include "store/etcd_member.h"
#include "store/etcd_mirror.h"
#include "store/etcd_state.h"
#include "support.h"

namespace nodra {
namespace {

using test::FakeCloudflare;
using namespace std::chrono_literals;

constexpr const char* kV4 = "192.0.2.10";
constexpr const char* kV6 = "2001:db8::10";

class PointingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    homeID = api.addZone("home.test");
    api.addZone("work.test");
    api.addToken("tok-default", {"home.test"});
    api.addToken("tok-work", {"work.test"});
    test::writeFile(dir.file("cloudflare.token"), "\n  tok-default \n");
    cfg.Name = "relay.home.test";
    cfg.Address = kV4;
    cfg.TokenFile = dir.file("cloudflare.token");
    cfg.StateDir = dir.file("state");
    cfg.CloudflareAPI = api.api();
  }

  std::shared_ptr<relayd> daemon() {
    auto d = newRelayd(log, cfg);
    EXPECT_TRUE(d) << d.error().message();
    return *d;
  }

  std::vector<std::string> recordsOf(const std::string& type, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& r : api.records(type, name)) out.push_back(r.content);
    return out;
  }

  test::TempDir dir;
  FakeCloudflare api;
  std::string homeID;
  Config cfg;
  std::string logged;
  Logger log{[this](std::string_view line) { logged += line; }};
};

TEST_F(PointingTest, NewRelaydReadsTheTokenTrimmed) {
  auto d = daemon();
  EXPECT_EQ(d->cf.Token, "tok-default");
  EXPECT_EQ(d->cf.API, api.api());
  EXPECT_EQ(d->store.Dir, cfg.StateDir);
  EXPECT_EQ(d->poll, 0ns);
  EXPECT_TRUE(api.calls().empty());

  cfg.TokenFile = dir.file("missing.token");
  auto missing = newRelayd(log, cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the Cloudflare token: open " + cfg.TokenFile + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST_F(PointingTest, PointWithoutIPv6MakesOnlyTheARecord) {
  auto d = daemon();
  ASSERT_TRUE(d->Point(Context(), "a.home.test"));
  EXPECT_EQ(recordsOf("A", "a.home.test"), std::vector<std::string>{kV4});
  for (const auto& call : api.calls()) EXPECT_EQ(call.find("AAAA"), std::string::npos) << call;
  EXPECT_EQ(logged, "a.home.test points at this relay\n");

  // Again: nothing new is made, and the line is logged again.
  ASSERT_TRUE(d->Point(Context(), "a.home.test"));
  EXPECT_EQ(api.records().size(), 1u);
  EXPECT_EQ(logged, "a.home.test points at this relay\na.home.test points at this relay\n");

  // Unpointing leaves AAAA records alone too.
  api.addRecord("home.test", "AAAA", "a.home.test", kV6);
  ASSERT_TRUE(d->Unpoint(Context(), "a.home.test"));
  EXPECT_TRUE(recordsOf("A", "a.home.test").empty());
  EXPECT_EQ(recordsOf("AAAA", "a.home.test"), std::vector<std::string>{kV6});
}

TEST_F(PointingTest, FailedAAAATakesTheARecordAwayAgain) {
  cfg.Address6 = kV6;
  // The A record was there already, and a foreign AAAA record blocks the name.
  api.addRecord("home.test", "A", "a.home.test", kV4);
  api.addRecord("home.test", "AAAA", "a.home.test", "2001:db8::99");
  auto d = daemon();
  auto r = d->Point(Context(), "a.home.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "a.home.test already has an AAAA record, 2001:db8::99; take it away at Cloudflare first");
  EXPECT_TRUE(recordsOf("A", "a.home.test").empty());
  EXPECT_EQ(recordsOf("AAAA", "a.home.test"), std::vector<std::string>{"2001:db8::99"});
  EXPECT_EQ(logged, "");

  // Both types succeed once the way is clear.
  FakeCloudflare clean;
  clean.addZone("home.test");
  clean.addToken("tok-default", {"home.test"});
  cfg.CloudflareAPI = clean.api();
  ASSERT_TRUE(daemon()->Point(Context(), "b.home.test"));
  EXPECT_EQ(clean.records().size(), 2u);
}

TEST_F(PointingTest, NoZoneBecomesAdvice) {
  struct Case {
    std::string name, advice;
  };
  const Case cases[] = {
      {"x.y.z",
       "the relay has no Cloudflare token for x.y.z's domain; on the relay: "
       "nodra-relay domain add y.z"},
      {"Web.Lab.Other.TEST.",
       "the relay has no Cloudflare token for Web.Lab.Other.TEST.'s "
       "domain; on the relay: nodra-relay domain add other.test"},
      {"solo",
       "the relay has no Cloudflare token for solo's domain; on the relay: "
       "nodra-relay domain add solo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = noZone(c.name, fail("the token sees no zone that " + c.name + " is in"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.advice);
    EXPECT_EQ(r.error().cause(), nullptr);
  }
  // Other outcomes pass through as they are.
  EXPECT_TRUE(noZone("a.home.test", {}));
  EXPECT_EQ(noZone("a.b", fail("Cloudflare: boom")).error().message(), "Cloudflare: boom");

  // Through Point; Unpoint gives the plain error.
  auto d = daemon();
  auto r = d->Point(Context(), "a.work.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the relay has no Cloudflare token for a.work.test's domain; on the relay: "
            "nodra-relay domain add work.test");
  r = d->Unpoint(Context(), "a.work.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the token sees no zone that a.work.test is in");
}

TEST_F(PointingTest, DomainTokenIsUsedForItsNames) {
  auto d = daemon();
  ASSERT_TRUE(d->store.AddDomain("work.test", "tok-work"));
  ASSERT_TRUE(d->Point(Context(), "a.work.test"));
  ASSERT_TRUE(d->Point(Context(), "a.home.test"));
  for (const auto& req : api.requests()) {
    bool work = req.target.find("work.test") != std::string::npos ||
                req.body.find("work.test") != std::string::npos;
    EXPECT_EQ(req.token, work ? "tok-work" : "tok-default") << req.target;
  }
  EXPECT_EQ(recordsOf("A", "a.work.test"), std::vector<std::string>{kV4});

  // A token file that cannot be read leaves the configured token in charge.
  ASSERT_TRUE(d->store.RemoveDomain("work.test"));
  ASSERT_EQ(::mkdir((d->store.domainDir() + "/home.test.token").c_str(), 0700), 0);
  api.clearRequests();
  ASSERT_TRUE(d->Point(Context(), "c.home.test"));
  for (const auto& req : api.requests()) EXPECT_EQ(req.token, "tok-default");
}

TEST_F(PointingTest, UnpointTriesBothTypesAndKeepsForeignRecords) {
  cfg.Address6 = kV6;
  api.addRecord("home.test", "A", "a.home.test", "198.51.100.7");
  api.addRecord("home.test", "AAAA", "a.home.test", kV6);
  api.failNext("GET", "type=A&", 500, FakeCloudflare::failure({"A lookup failed"}));
  auto d = daemon();
  auto r = d->Unpoint(Context(), "a.home.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cloudflare: A lookup failed");
  EXPECT_TRUE(recordsOf("AAAA", "a.home.test").empty());  // tried all the same
  EXPECT_EQ(logged, "");

  // Nothing at the relay's addresses: success, and the line.
  ASSERT_TRUE(d->Unpoint(Context(), "a.home.test"));
  EXPECT_EQ(recordsOf("A", "a.home.test"), std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(logged, "a.home.test no longer points at this relay\n");
}

// The renewal task answers DNS-01 challenges with a solver made from the
// relay's own client while connection tasks point nodras' names with copies
// of that client. Neither may disturb the other: every name ends up pointed,
// and every challenge record is made and then taken away again. Under
// ThreadSanitizer this also shows that the two share nothing that changes.
TEST_F(PointingTest, PointingGoesOnWhileAChallengeIsUp) {
  auto d = daemon();
  std::atomic<int> pointed{0};
  std::atomic<bool> stop{false};
  // The challenge record counts as visible only once a whole Point has run
  // while it was up, so the two always overlap.
  d->cf.Visible = [&](const Context&, const std::string&, const std::string&) -> Result<> {
    int before = pointed.load();
    auto limit = std::chrono::steady_clock::now() + 60s;
    while (pointed.load() < before + 2) {
      if (stop.load() || std::chrono::steady_clock::now() > limit) return fail("no pointing");
      std::this_thread::sleep_for(1ms);
    }
    return {};
  };

  std::vector<std::string> names, failures;
  std::thread connections([&] {
    while (!stop.load()) {
      std::string name = "n" + std::to_string(names.size()) + ".home.test";
      if (auto r = d->Point(Context().withTimeout(30s), name); !r) {
        failures.push_back(name + ": " + r.error().message());
        stop = true;
      } else {
        names.push_back(name);
      }
      pointed++;
    }
  });

  const std::string challenge = "_acme-challenge.relay.home.test";
  auto solver = challengeSolver(*d);
  for (int round = 0; round < 3; round++) {
    std::string value = "token-" + std::to_string(round);
    auto presented = solver->Present(Context().withTimeout(60s), challenge, value);
    EXPECT_TRUE(presented) << presented.error().message();
    EXPECT_EQ(recordsOf("TXT", challenge), std::vector<std::string>{value});
    auto cleaned = solver->CleanUp(Context().withTimeout(60s), challenge, value);
    EXPECT_TRUE(cleaned) << cleaned.error().message();
    EXPECT_TRUE(recordsOf("TXT", challenge).empty());
  }
  stop = true;
  connections.join();

  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GE(names.size(), 6u);
  for (const auto& name : names) {
    EXPECT_EQ(recordsOf("A", name), std::vector<std::string>{kV4}) << name;
  }
}

Nodra nodra(std::string name, bool outside) {
  Nodra n;
  n.Name = std::move(name);
  n.Outside = outside;
  return n;
}

TEST_F(PointingTest, UnpointAllTakesAwayOnlyPointedNames) {
  api.addRecord("home.test", "A", "b.home.test", kV4);
  std::string out;
  auto write = [&](std::string_view text) { out += text; };
  unpointAll(log, write,
             {nodra("a.home.test", false), nodra("b.home.test", true), nodra("c.home.test", false)},
             cfg);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(api.records().empty());
  for (const auto& call : api.calls()) {
    EXPECT_EQ(call.find("a.home.test"), std::string::npos) << call;
    EXPECT_EQ(call.find("c.home.test"), std::string::npos) << call;
  }
  EXPECT_EQ(logged, "b.home.test no longer points at this relay\n");

  // A failure is one line on the output per nodra, and the work goes on.
  out.clear();
  unpointAll(log, write, {nodra("x.nowhere.test", true), nodra("c.home.test", true)}, cfg);
  EXPECT_EQ(out,
            "The record of x.nowhere.test could not be taken away: the token sees no zone that "
            "x.nowhere.test is in\n");

  out.clear();
  cfg.TokenFile = dir.file("gone.token");
  unpointAll(log, write,
             {nodra("a.home.test", true), nodra("b.home.test", false), nodra("c.home.test", true)},
             cfg);
  std::string cause = "the Cloudflare token: open " + cfg.TokenFile + ": no such file or directory";
  EXPECT_EQ(out, "The record of a.home.test could not be taken away: " + cause +
                     "\nThe record of c.home.test could not be taken away: " + cause + "\n");
}

// In a set, a record holding any member's address is the set's own: a
// nodra's name moves to this member's address in place and notes that it
// did; the relay's own name gets this member's address beside the others';
// taking a name away takes every member's record and the note, and leaves
// foreign records alone.
TEST_F(PointingTest, InASetTheMembersRecordsAreTheSetsOwn) {
  auto etcd = test::Etcd::start();
  ASSERT_TRUE(etcd) << etcd.error().message();
  cfg.Etcd = {(*etcd)->endpoint(0)};
  cfg.EtcdPrefix = "/set/";
  cfg.Address6 = kV6;
  auto d = daemon();
  d->member = "0000000a";
  auto& client = d->store.Etcd->client();
  for (const char* other : {"192.0.2.20", "2001:db8::20"}) {
    ASSERT_TRUE(client.Put(Context(),
                           {.key = std::string("/set/addresses/") + other, .value = "0000000b"}));
  }
  api.addRecord("home.test", "A", "a.home.test", "192.0.2.20");
  api.addRecord("home.test", "AAAA", "a.home.test", "2001:db8::20");
  api.addRecord("home.test", "A", "relay.home.test", "192.0.2.20");
  api.addRecord("home.test", "A", "b.home.test", "198.51.100.7");
  auto pointedBy = [&](const std::string& name) {
    auto got = client.Range(Context(), {.key = "/set/points/" + name});
    EXPECT_TRUE(got);
    return got && !got->kvs.empty() ? got->kvs[0].value : std::string();
  };

  ASSERT_TRUE(d->Point(Context(), "a.home.test"));
  EXPECT_EQ(recordsOf("A", "a.home.test"), std::vector<std::string>{kV4});
  EXPECT_EQ(recordsOf("AAAA", "a.home.test"), std::vector<std::string>{kV6});
  EXPECT_EQ(pointedBy("a.home.test"), "0000000a");
  ASSERT_TRUE(d->Point(Context(), "relay.home.test"));
  EXPECT_EQ(recordsOf("A", "relay.home.test"), (std::vector<std::string>{"192.0.2.20", kV4}));
  EXPECT_EQ(pointedBy("relay.home.test"), "");
  auto foreign = d->Point(Context(), "b.home.test");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "b.home.test already has an A record, 198.51.100.7; take it away at Cloudflare first");

  // Another member's record again, as if it had pointed the name meanwhile.
  api.addRecord("home.test", "A", "a.home.test", "192.0.2.20");
  ASSERT_TRUE(d->Unpoint(Context(), "a.home.test"));
  EXPECT_TRUE(recordsOf("A", "a.home.test").empty());
  EXPECT_TRUE(recordsOf("AAAA", "a.home.test").empty());
  EXPECT_EQ(pointedBy("a.home.test"), "");
  ASSERT_TRUE(d->Unpoint(Context(), "relay.home.test"));
  EXPECT_EQ(recordsOf("A", "relay.home.test"), std::vector<std::string>{"192.0.2.20"});
  ASSERT_TRUE(d->Unpoint(Context(), "b.home.test"));
  EXPECT_EQ(recordsOf("A", "b.home.test"), std::vector<std::string>{"198.51.100.7"});
}

// A member that dies leaves records behind: the janitor takes its addresses
// off the relay's own name at once and, after a grace, the records of the
// names it pointed last that nobody holds now. A member whose lease ended
// but which still answers (cut off from etcd) keeps its records.
TEST_F(PointingTest, TheJanitorTidiesAfterAGoneMemberOnly) {
  auto etcd = test::Etcd::start();
  ASSERT_TRUE(etcd) << etcd.error().message();
  cfg.Etcd = {(*etcd)->endpoint(0)};
  cfg.EtcdPrefix = "/set/";
  auto d = daemon();
  auto mirror = store::EtcdMirror::Start(d->store.Etcd, nullptr);
  ASSERT_TRUE(mirror);
  auto me = store::EtcdMember::Start(d->store.Etcd, {kV4, "", "127.0.0.1:1"});
  ASSERT_TRUE(me);
  d->member = (*me)->id();
  int alivePort = 0;
  const int aliveFd = test::listenLocal(&alivePort);
  // Nothing listens on port 1: that member is gone for good.
  auto dying =
      store::EtcdMember::Start(d->store.Etcd, {"192.0.2.20", "2001:db8::20", "127.0.0.1:1"});
  auto cutOff = store::EtcdMember::Start(
      d->store.Etcd, {"192.0.2.30", "", "127.0.0.1:" + std::to_string(alivePort)});
  ASSERT_TRUE(dying && cutOff);
  auto eventually = [](auto pred) {
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !pred() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  };
  ASSERT_TRUE(
      eventually([&] { return (*mirror)->liveMembers().size() == 3 && (*me)->lease() != 0; }));
  ASSERT_TRUE((*me)->claim("back.home.test", "fingerprint"));
  for (const char* a : {kV4, "192.0.2.20", "192.0.2.30"})
    api.addRecord("home.test", "A", "relay.home.test", a);
  api.addRecord("home.test", "AAAA", "relay.home.test", "2001:db8::20");
  for (const char* name : {"gone.home.test", "back.home.test"}) {
    api.addRecord("home.test", "A", name, "192.0.2.20");
    ASSERT_TRUE(d->store.Etcd->notePointed(name, (*dying)->id()));
  }
  auto sorted = [&](const std::string& type, const std::string& name) {
    auto r = recordsOf(type, name);
    std::sort(r.begin(), r.end());
    return r;
  };

  Context ctx = Context().withCancel();
  std::thread janitor([&] {
    runJanitor(*d, **mirror, **me, ctx,
               {.round = 100ms, .grace = 1500ms, .probe = 500ms, .recheck = 1s});
  });
  (*dying)->Stop();
  (*cutOff)->Stop();
  EXPECT_TRUE(eventually([&] {
    return sorted("A", "relay.home.test") == std::vector<std::string>{kV4, "192.0.2.30"} &&
           sorted("AAAA", "relay.home.test").empty();
  })) << ::testing::PrintToString(sorted("A", "relay.home.test"));
  EXPECT_EQ(recordsOf("A", "gone.home.test"), std::vector<std::string>{"192.0.2.20"});
  EXPECT_TRUE(eventually([&] { return recordsOf("A", "gone.home.test").empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recordsOf("A", "back.home.test"), std::vector<std::string>{"192.0.2.20"});
  EXPECT_EQ(sorted("A", "relay.home.test"), (std::vector<std::string>{kV4, "192.0.2.30"}));
  // The member that answered was asked again only when a recheck was due,
  // not every round; once it is gone too, its address comes off.
  int probes = 0;
  ::fcntl(aliveFd, F_SETFL, O_NONBLOCK);
  for (int fd; (fd = ::accept4(aliveFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++probes)
    ::close(fd);
  EXPECT_GE(probes, 1);
  EXPECT_LE(probes, 5);
  ::close(aliveFd);
  EXPECT_TRUE(
      eventually([&] { return sorted("A", "relay.home.test") == std::vector<std::string>{kV4}; }));
  ctx.cancel();
  janitor.join();
  (*me)->Stop();
  (*mirror)->Stop();
}

}  // namespace
}  // namespace nodra
