// Nodra connections and control sessions: joining, leaving and listing with
// the real nodra program, and what the relay does with a session's life.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "testtls.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

ProcessResult peer(const TestRelay& relay, const std::string& dir, std::vector<std::string> rest) {
  return runProgram(peerBinary(), peerArgs(relay, dir, std::move(rest)));
}

// Who now.json says is connected, once it says want (or after 3 s): the
// relay writes it within a moment of a change.
std::set<std::string> reported(TestRelay& relay, const std::set<std::string>& want) {
  std::set<std::string> got;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (auto now = relay.store().ReadNow()) got = now->Connected;
    if (got == want) break;
  }
  return got;
}

TEST(Nodras, JoinListDialAndLeaveWithNodraPeer) {
  TestRelay relay;
  TempDir home;
  std::string a = home.file("a"), b = home.file("b"), c = home.file("c");

  std::string code = relay.code();
  auto joined = peer(relay, a, {"join", code, "A.Test."});
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(joined.err, "Joined the relay as a.test.\n");
  EXPECT_TRUE(relay.waitLog("a.test joined ("));

  auto again = peer(relay, b, {"join", code, "b.test"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("The relay did not let this nodra join: that is not a join code"),
            std::string::npos)
      << again.err;
  EXPECT_TRUE(relay.waitLog("join refused ("));

  ASSERT_EQ(peer(relay, b, {"join", relay.code(), "b.test"}).status, 0);
  ASSERT_TRUE(relay.store().AddGroup("other", ""));
  ASSERT_EQ(peer(relay, c, {"join", relay.code("other"), "c.test"}).status, 0);

  Child runA(peerBinary(), peerArgs(relay, a, {"run", "a.test", "127.0.0.1:9"}));
  Child runC(peerBinary(), peerArgs(relay, c, {"run", "c.test", "127.0.0.1:9"}));
  ASSERT_TRUE(runA.waitErr("Connected to the relay as a.test; not reachable from outside."))
      << runA.err();
  ASSERT_TRUE(runC.waitErr("Connected to the relay as c.test")) << runC.err();

  // b sees a (same group, connected), not itself, not c of the other group.
  auto list = peer(relay, b, {"nodras"});
  EXPECT_EQ(list.status, 0) << list.err;
  auto fpA = relay.store().List("");
  ASSERT_TRUE(fpA);
  std::string want;
  for (const auto& n : *fpA) {
    if (n.Name == "a.test") want = "a.test\t" + n.Fingerprint + "\n";
  }
  EXPECT_EQ(list.out, want);

  // Leaving ends the record and the live session with it.
  auto left = peer(relay, a, {"leave"});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.err, "This nodra has left the relay.\n");
  EXPECT_TRUE(relay.waitLog("a.test left"));
  EXPECT_TRUE(runA.waitErr("The control session ended")) << runA.err();
  EXPECT_FALSE(relay.store().ByFingerprint(fpA->front().Fingerprint).value());
  auto gone = peer(relay, a, {"nodras"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "The relay gave no list: this nodra has not joined this relay\n");
  // Leaving again changes nothing and is still answered with ok.
  EXPECT_EQ(peer(relay, a, {"leave"}).status, 0);
}

struct FakeRecords : relay::Records {
  std::mutex mu;
  std::vector<std::string> calls;
  bool failPoint = false;
  Result<> Point(const Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    calls.push_back("point " + name);
    if (failPoint) return fail("the DNS API said no");
    return {};
  }
  Result<> Unpoint(const Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    calls.push_back("unpoint " + name);
    return {};
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

TEST(ControlSessions, HelloChecksAndPointing) {
  FakeRecords records;
  TestRelay relay([&](relay::Server& s) { s.Records = &records; });
  TestNodra stranger(relay, "x.test");
  EXPECT_EQ(stranger.control(true),
            "{\"problem\":\"this nodra has not joined this relay; join it again with a join "
            "code\"}\n");

  TestNodra a(relay, "a.test");
  a.join();
  {
    // The joined identity under another name.
    Client c(relay.port(), nodraOptions(a.id()));
    c.send("{\"op\":\"control\",\"name\":\"z.test\"}\n");
    EXPECT_EQ(c.readLine().value_or(""),
              "{\"problem\":\"this nodra joined as a.test and is now called z.test; join again "
              "with a new code\"}\n");
  }

  records.failPoint = true;
  EXPECT_EQ(a.control(true),
            "{\"problem\":\"the name could not be pointed at the relay: the DNS API said no\"}\n");
  EXPECT_FALSE(relay.store().ByFingerprint(a.id().fingerprint).value()->Outside);
  records.failPoint = false;
  records.taken();

  EXPECT_EQ(a.control(true), "{\"ok\":true,\"name\":\"a.test\"}\n");
  EXPECT_EQ(records.taken(), std::vector<std::string>{"point a.test"});
  EXPECT_TRUE(relay.store().ByFingerprint(a.id().fingerprint).value()->Outside);
  EXPECT_TRUE(relay.waitLog("a.test connected (from outside: true)"));

  // The store says on already: no second Point.
  EXPECT_EQ(a.control(true), "{\"ok\":true,\"name\":\"a.test\"}\n");
  EXPECT_TRUE(records.taken().empty());

  // Held: OK with the held text, unpointed, the store set to off.
  ASSERT_TRUE(relay.store().Hold("a.test", true));
  ASSERT_TRUE(relay.store().SetOutside(a.id().fingerprint, true));
  EXPECT_EQ(a.control(true),
            "{\"ok\":true,\"name\":\"a.test\",\"held\":\"From outside is switched off for this "
            "nodra on the relay, by whoever keeps it\"}\n");
  EXPECT_EQ(records.taken(), std::vector<std::string>{"unpoint a.test"});
  EXPECT_FALSE(relay.store().ByFingerprint(a.id().fingerprint).value()->Outside);
}

TEST(ControlSessions, SecondSessionDisplacesTheFirst) {
  TestRelay relay;
  TestNodra a(relay, "a.test");
  a.join();
  ASSERT_EQ(a.control(false), "{\"ok\":true,\"name\":\"a.test\"}\n");
  Client first(relay.port(), nodraOptions(a.id()));
  first.send("{\"op\":\"control\",\"name\":\"a.test\"}\n");
  ASSERT_EQ(first.readLine().value_or(""), "{\"ok\":true,\"name\":\"a.test\"}\n");
  // `first` is now the session; a's own first session was displaced by it.
  EXPECT_TRUE(a.session().waitClosed());
  EXPECT_TRUE(relay.waitLog("a.test disconnected"));
  EXPECT_EQ(reported(relay, {"a.test"}), std::set<std::string>{"a.test"});
  // Still reachable as a peer of its group.
  TestNodra b(relay, "b.test");
  b.join();
  Client ask(relay.port(), nodraOptions(b.id()));
  ask.send("{\"op\":\"nodras\"}\n");
  EXPECT_NE(ask.readLine().value_or("").find("\"name\":\"a.test\""), std::string::npos);
}

TEST(ControlSessions, CheckerEndsRemovedAndHeldNodras) {
  TestRelay relay([](relay::Server& s) { s.Ping = 200ms; });
  TestNodra a(relay, "a.test"), b(relay, "b.test");
  a.join();
  b.join();
  ASSERT_EQ(a.control(true), "{\"ok\":true,\"name\":\"a.test\"}\n");
  ASSERT_EQ(b.control(false), "{\"ok\":true,\"name\":\"b.test\"}\n");
  EXPECT_EQ(a.session().readLine(2s).value_or(""), "{\"ping\":true}\n");

  ASSERT_TRUE(relay.store().Remove("a.test"));
  EXPECT_TRUE(relay.waitLog("a.test is no longer admitted"));
  EXPECT_TRUE(a.session().waitClosed(2s));
  EXPECT_TRUE(relay.waitLog("a.test disconnected"));

  ASSERT_TRUE(relay.store().Hold("b.test", true));
  EXPECT_TRUE(relay.waitLog("b.test: From outside held off on the relay: true"));
  EXPECT_TRUE(b.session().waitClosed(2s));

  EXPECT_TRUE(reported(relay, {}).empty());
}

// The administrator's commands run as processes of their own, beside a relay
// that holds many sessions whose checkers reuse what they last read of the
// state: the change reaches the one session it is about within one ping
// interval, and none of the others.
TEST(ControlSessions, AnAdministratorsChangeReachesItsSessionAmongMany) {
  constexpr auto kPing = 1s;
  TestRelay relay([&](relay::Server& s) { s.Ping = kPing; });
  constexpr int kSessions = 300;
  std::vector<std::unique_ptr<TestNodra>> nodras;
  for (int i = 0; i < kSessions; i++) {
    std::string name = "n";
    name += std::to_string(i) + ".test";
    nodras.push_back(std::make_unique<TestNodra>(relay, name));
  }
  ASSERT_TRUE(relay.store().with([&](State& st) -> Result<bool> {
    Time now = Time::now();
    st.Groups.push_back(Group{"default", "", now});
    for (const auto& n : nodras)
      st.Nodras.push_back(Nodra{n->id().fingerprint, n->name(), false, now, "default", false});
    return true;
  }));
  for (auto& n : nodras) ASSERT_NE(n->control(false).find("\"ok\":true"), std::string::npos);

  std::string conf = writeConfig(
      relay.dir(), {"name = relay.test", "address = 192.0.2.10", "state_dir = " + relay.store().Dir,
                    "cloudflare_api = http://127.0.0.1:9/client/v4",
                    "acme_directory = https://127.0.0.1:9/dir"});
  ProcessOptions opts;
  opts.env["NODRA_RESOLVERS"] = "127.0.0.1:9";
  struct Change {
    std::vector<std::string> words;
    int nodra;
    const char* logged;
  };
  for (const Change& c : {Change{{"remove", "n100.test"}, 100, "n100.test is no longer admitted"},
                          Change{{"outside", "off", "n200.test"},
                                 200,
                                 "n200.test: From outside held off on the relay: true"}}) {
    std::vector<std::string> words = {"-f", conf};
    words.insert(words.end(), c.words.begin(), c.words.end());
    ProcessResult r = runRelay(words, opts);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto done = std::chrono::steady_clock::now();
    EXPECT_TRUE(nodras[c.nodra]->session().waitClosed(kPing + 1s)) << c.logged;
    EXPECT_LE(std::chrono::steady_clock::now() - done, kPing + 500ms) << c.logged;
    EXPECT_TRUE(relay.waitLog(c.logged, 1s));
  }
  // Every other session still hears its pings.
  for (int i = 0; i < kSessions; i++) {
    if (i == 100 || i == 200) continue;
    EXPECT_EQ(nodras[i]->session().readLine(2s).value_or(""), "{\"ping\":true}\n") << i;
  }
  for (const auto& line : relay.logs()) {
    EXPECT_TRUE(line.find("no longer admitted") == std::string::npos ||
                line.starts_with("n100.test "))
        << line;
  }
}

// A session's records are the relay's own once it runs (OpenSSL's object
// is freed): the nodra's key updates, with and without a request for the
// relay's own, are followed both ways, and its lines still count.
TEST(ControlSessions, KeyUpdatesOnASessionAreFollowed) {
  TestRelay relay([](relay::Server& s) { s.Ping = 100ms; });
  TestNodra a(relay, "a.test");
  a.join();
  ASSERT_EQ(a.control(false), "{\"ok\":true,\"name\":\"a.test\"}\n");
  Client& session = a.session();
  const int types[] = {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED,
                       SSL_KEY_UPDATE_REQUESTED};
  for (int i = 0; i < 3; i++) {
    int type = types[i];
    ASSERT_EQ(SSL_key_update(session.ssl(), type), 1);
    std::string addr = "192.0.2." + std::to_string(i + 1);
    session.send("{\"block\":\"" + addr +
                 "\",\"until\":" + std::to_string(Time::now().unixSeconds() + 60) + "}\n");
    EXPECT_TRUE(relay.waitLog("a.test: " + addr + " blocked until ")) << type;
    // A ping sealed after the update (under the relay's new key, when asked).
    EXPECT_EQ(session.readLine(2s).value_or(""), "{\"ping\":true}\n") << type;
    EXPECT_EQ(session.readLine(2s).value_or(""), "{\"ping\":true}\n") << type;
  }
  ASSERT_TRUE(relay.store().Remove("a.test"));
  EXPECT_TRUE(a.session().waitClosed(2s));
}

// A state file that cannot be read for a while (a restore half done, a
// read error) says nothing about who has joined: no session ends, every
// hello hears the truth, and the fault is logged once, not per session.
TEST(ControlSessions, AStateThatCannotBeReadEndsNoSession) {
  TestRelay relay([](relay::Server& s) { s.Ping = 100ms; });
  TestNodra a(relay, "a.test"), b(relay, "b.test"), c(relay, "c.test");
  a.join();
  b.join();
  c.join();
  ASSERT_EQ(a.control(false), "{\"ok\":true,\"name\":\"a.test\"}\n");
  ASSERT_EQ(b.control(false), "{\"ok\":true,\"name\":\"b.test\"}\n");

  const std::string statePath = relay.store().Dir + "/state.json";
  const std::string good = readFile(statePath);
  writeFile(statePath, "{\"nodras\": [");
  for (int round = 0; round < 5; round++) {
    EXPECT_EQ(a.session().readLine(2s).value_or(""), "{\"ping\":true}\n");
    EXPECT_EQ(b.session().readLine(2s).value_or(""), "{\"ping\":true}\n");
  }
  const std::string unreadable =
      "{\"problem\":\"the relay cannot read its state now; try again in a minute\"}\n";
  EXPECT_EQ(c.control(false), unreadable);
  for (const char* hello : {"{\"op\":\"leave\"}\n", "{\"op\":\"nodras\"}\n",
                            "{\"op\":\"dial\",\"name\":\"a.test\"}\n"}) {
    Client ask(relay.port(), nodraOptions(c.id()));
    ask.send(hello);
    EXPECT_EQ(ask.readLine().value_or(""), unreadable) << hello;
  }
  int warnings = 0;
  for (const auto& line : relay.logs()) {
    warnings += line.starts_with(
        "WARNING: the state cannot be read; nodras keep their sessions: " + statePath + ": ");
    EXPECT_EQ(line.find("no longer admitted"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1);

  // Once it reads again, the checkers judge as before.
  writeFile(statePath, good);
  EXPECT_TRUE(relay.waitLog("the state can be read again"));
  ASSERT_TRUE(relay.store().Remove("a.test"));
  EXPECT_TRUE(relay.waitLog("a.test is no longer admitted"));
  EXPECT_TRUE(a.session().waitClosed(2s));
  EXPECT_EQ(b.session().readLine(2s).value_or(""), "{\"ping\":true}\n");
}

// Sessions that start one after another, as in a reconnect storm, share the
// writes of now.json: it names every one of them within a moment of the
// last, without a write for each.
TEST(ControlSessions, AStormOfSessionsSharesThePresenceWrites) {
  TestRelay relay;
  const std::string dir = relay.store().Dir;
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO), 0);
  auto writes = [&] {
    int n = 0;
    alignas(inotify_event) char buf[8192];
    for (ssize_t len; (len = ::read(watch, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + len;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        n += e->len > 0 && std::string_view(e->name) == "now.json";
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  };

  constexpr int kSessions = 40;
  std::vector<std::unique_ptr<TestNodra>> nodras;
  std::set<std::string> names;
  for (int i = 0; i < kSessions; i++) {
    std::string name = "n" + std::to_string(i) + ".test";
    nodras.push_back(std::make_unique<TestNodra>(relay, name));
    nodras.back()->join();
    names.insert(name);
  }
  writes();  // the joins wrote state.json only; start counting now
  auto start = std::chrono::steady_clock::now();
  for (auto& n : nodras) ASSERT_NE(n->control(false).find("\"ok\":true"), std::string::npos);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reported(relay, names), names);
  // One write per gathering moment of 200 ms, plus one at either end.
  int expected = static_cast<int>(took / 200ms) + 2;
  EXPECT_LE(writes(), expected)
      << "sessions started in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ::close(watch);
}

}  // namespace
}  // namespace nodra::test
