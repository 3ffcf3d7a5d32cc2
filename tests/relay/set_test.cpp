// A relay of a set: its sessions follow the set's records in etcd through
// the relay's copy, at once and without asking etcd at each ping, and they
// outlast an etcd that does not answer.
#include <gtest/gtest.h>

#include "etcd.h"
#include "store/etcd_member.h"
#include "store/etcd_mirror.h"
#include "store/etcd_state.h"
#include "testtls.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "/set/";

// What serve gives a relay of a set: the copy of the records with its
// warnings, and its place in the set.
// The names a relay pointed at itself.
struct PointedNames : relay::Records {
  std::mutex mu;
  std::vector<std::string> names;
  Result<> Point(const Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    names.push_back(name);
    return {};
  }
  Result<> Unpoint(const Context&, const std::string&) override { return {}; }
  std::vector<std::string> pointed() {
    std::lock_guard lock(mu);
    return names;
  }
};

// Its listener is made first, since the set learns where it is reached.
struct InSet {
  PointedNames records;
  std::shared_ptr<const store::EtcdState> state;
  std::shared_ptr<store::EtcdMirror> mirror;
  std::shared_ptr<store::EtcdMember> member;
  int port = 0;
  int listenFd = listenLocal(&port);

  explicit InSet(const Etcd& etcd) {
    auto client = etcd::Client::Make({.endpoints = etcd.endpoints()});
    EXPECT_TRUE(client);
    state = std::make_shared<const store::EtcdState>(client.value_or(nullptr), kPrefix);
  }
  ~InSet() {
    if (member) member->Stop();
    if (mirror) mirror->Stop();
  }
  // The pings are far apart: only the watch can bring a change in time.
  // sameCertificateAs: the first relay of the set, whose certificate this
  // one shows too.
  std::function<void(relay::Server&)> configure(TestRelay* sameCertificateAs = nullptr) {
    return [this, sameCertificateAs](relay::Server& s) {
      if (sameCertificateAs != nullptr) s.Certificate = sameCertificateAs->server().Certificate;
      s.Records = &records;
      s.Ping = 60s;
      s.Store.Etcd = state;
      auto m = store::EtcdMirror::Start(state, [&s](const std::optional<Error>& fault) {
        if (fault) {
          s.Logger->warn("{}", fault->message());
        } else {
          s.Logger->log("etcd answers again");
        }
      });
      ASSERT_TRUE(m);
      mirror = s.Mirror = *m;
      auto joined =
          store::EtcdMember::Start(state, {"192.0.2.10", "", "127.0.0.1:" + std::to_string(port)});
      ASSERT_TRUE(joined);
      member = s.Member = *joined;
    };
  }
};

Result<> seed(TestRelay& relay, const std::vector<std::unique_ptr<TestNodra>>& nodras) {
  return relay.store().with([&](State& st) -> Result<bool> {
    st.Groups.push_back(Group{"default", "", Time::now()});
    for (const auto& n : nodras) {
      st.Nodras.push_back(
          Nodra{n->id().fingerprint, n->name(), false, Time::now(), "default", false});
    }
    return true;
  });
}

TEST(SetSessions, AnAdministratorsChangeReachesItsSessionAtOnceAndEtcdMayGoAway) {
  auto etcd = Etcd::start();
  ASSERT_TRUE(etcd) << etcd.error().message();
  InSet set(**etcd);
  TestRelay relay(set.configure(), set.listenFd);

  std::vector<std::unique_ptr<TestNodra>> nodras;
  for (int i = 0; i < 4; i++) {
    nodras.push_back(std::make_unique<TestNodra>(relay, "n" + std::to_string(i) + ".test"));
  }
  ASSERT_TRUE(relay.store().with([&](State& st) -> Result<bool> {
    st.Groups.push_back(Group{"default", "", Time::now()});
    for (const auto& n : nodras) {
      st.Nodras.push_back(
          Nodra{n->id().fingerprint, n->name(), false, Time::now(), "default", false});
    }
    return true;
  }));
  for (auto& n : nodras) ASSERT_NE(n->control(false).find("\"ok\":true"), std::string::npos);

  // The commands, as the administrator runs them on any machine of the set.
  std::string conf = writeConfig(
      relay.dir(), {"name = relay.test", "address = 192.0.2.10", "state_dir = " + relay.store().Dir,
                    "etcd = " + (*etcd)->endpoint(0), std::string("etcd_prefix = ") + kPrefix,
                    "cloudflare_api = http://127.0.0.1:9/client/v4",
                    "acme_directory = https://127.0.0.1:9/dir"});
  ProcessOptions opts;
  opts.env["NODRA_RESOLVERS"] = "127.0.0.1:9";
  struct Change {
    std::vector<std::string> words;
    int nodra;
    const char* logged;
  };
  for (const Change& c : {Change{{"remove", "n1.test"}, 1, "n1.test is no longer admitted"},
                          Change{{"outside", "off", "n2.test"},
                                 2,
                                 "n2.test: From outside held off on the relay: true"}}) {
    std::vector<std::string> words = {"-f", conf};
    words.insert(words.end(), c.words.begin(), c.words.end());
    ProcessResult r = runRelay(words, opts);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(nodras[c.nodra]->session().waitClosed(3s)) << c.logged;
    EXPECT_TRUE(relay.waitLog(c.logged, 1s));
  }

  // etcd away: the sessions stay, and the relay says so once.
  (*etcd)->stop(0);
  ASSERT_TRUE(relay.waitLog("etcd does not answer at", 20s));
  EXPECT_FALSE(nodras[0]->session().waitClosed(1s));
  TempDir home;
  ProcessResult join = runProgram(
      peerBinary(), peerArgs(relay, home.file("x"), {"join", "ABCD-EFGH-JKMN-PQRT", "x.test"}));
  EXPECT_NE(join.status, 0);
  EXPECT_NE(
      join.err.find(
          "the relay cannot reach etcd, where the set keeps its nodras; try again in a minute"),
      std::string::npos)
      << join.err;
  ASSERT_TRUE((*etcd)->restart(0));
  ASSERT_TRUE(relay.waitLog("etcd answers again", 20s));
  ASSERT_TRUE(relay.store().Remove("n3.test"));
  EXPECT_TRUE(nodras[3]->session().waitClosed(3s));
  EXPECT_FALSE(nodras[0]->session().waitClosed(100ms));
  int warned = 0;
  for (const auto& line : relay.logs()) {
    EXPECT_TRUE(line.find("no longer admitted") == std::string::npos ||
                line.starts_with("n1.test ") || line.starts_with("n3.test "))
        << line;
    warned += line.starts_with("WARNING: etcd does not answer");
  }
  EXPECT_EQ(warned, 1);
  relay.stop();
}

// A nodra's newer session at another relay of the set ends its older one,
// as a newer session at the same relay does; the names the relays hold are
// in etcd, and a relay that stops takes its claims with it.
TEST(SetSessions, ANewerSessionAtAnotherRelayEndsTheOlderOne) {
  auto etcd = Etcd::start();
  ASSERT_TRUE(etcd) << etcd.error().message();
  InSet setA(**etcd), setB(**etcd);
  TestRelay a(setA.configure(), setA.listenFd), b(setB.configure(), setB.listenFd);
  std::vector<std::unique_ptr<TestNodra>> nodras;
  nodras.push_back(std::make_unique<TestNodra>(a, "mover.test"));
  nodras.push_back(std::make_unique<TestNodra>(a, "stayer.test"));
  ASSERT_TRUE(seed(a, nodras));
  ASSERT_TRUE(a.store().SetOutside(nodras[0]->id().fingerprint, true));
  // Its name was pointed at A when its session began there.
  ASSERT_TRUE(setA.state->client().Put(
      Context(), {.key = std::string(kPrefix) + "points/mover.test", .value = setA.member->id()}));
  ASSERT_NE(nodras[0]->control(true).find("\"ok\":true"), std::string::npos);
  ASSERT_NE(nodras[1]->control(false).find("\"ok\":true"), std::string::npos);

  auto owner = [&](const std::string& name) {
    auto claim =
        setA.state->client().Range(Context(), {.key = std::string(kPrefix) + "owners/" + name});
    EXPECT_TRUE(claim);
    if (!claim || claim->kvs.empty()) return std::string();
    auto c = store::EtcdMember::decodeClaim(claim->kvs[0].value);
    return c ? c->member : std::string("?");
  };
  for (auto until = std::chrono::steady_clock::now() + 5s;
       owner("mover.test") != setA.member->id() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(owner("mover.test"), setA.member->id());

  for (auto until = std::chrono::steady_clock::now() + 5s;
       setB.mirror->pointedBy("mover.test").empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  TestNodra moved(b, *nodras[0]);
  ASSERT_NE(moved.control(true).find("\"ok\":true"), std::string::npos);
  // Its outside setting is unchanged, yet its name moves to B.
  EXPECT_EQ(setA.records.pointed(), std::vector<std::string>{});
  EXPECT_EQ(setB.records.pointed(), std::vector<std::string>{"mover.test"});
  EXPECT_TRUE(nodras[0]->session().waitClosed(3s));
  EXPECT_TRUE(a.waitLog("mover.test connected at another relay of the set", 1s));
  EXPECT_FALSE(moved.session().waitClosed(500ms));
  EXPECT_FALSE(nodras[1]->session().waitClosed(100ms));
  EXPECT_EQ(owner("mover.test"), setB.member->id());
  EXPECT_EQ(owner("stayer.test"), setA.member->id());

  // A relay that stops gives its names up at once, not when its lease ends.
  a.stop();
  setA.member->Stop();
  EXPECT_EQ(owner("stayer.test"), "");
  EXPECT_EQ(owner("mover.test"), setB.member->id());
}

// A member's late change of a name's records (its note in points/ written
// after the holder's) is undone by the holder, after a moment; a name that
// is not to point anywhere is left alone.
TEST(SetSessions, TheHolderPointsItsNameBackAfterAnotherMembersLateChange) {
  auto etcd = Etcd::start();
  ASSERT_TRUE(etcd) << etcd.error().message();
  InSet setA(**etcd);
  TestRelay a(setA.configure(), setA.listenFd);
  std::vector<std::unique_ptr<TestNodra>> nodras;
  nodras.push_back(std::make_unique<TestNodra>(a, "out.test"));
  nodras.push_back(std::make_unique<TestNodra>(a, "in.test"));
  ASSERT_TRUE(seed(a, nodras));
  ASSERT_TRUE(a.store().SetOutside(nodras[0]->id().fingerprint, true));
  auto note = [&](const std::string& name, const std::string& member) {
    ASSERT_TRUE(setA.state->client().Put(
        Context(), {.key = std::string(kPrefix) + "points/" + name, .value = member}));
  };
  note("out.test", setA.member->id());
  ASSERT_NE(nodras[0]->control(true).find("\"ok\":true"), std::string::npos);
  ASSERT_NE(nodras[1]->control(false).find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(setA.records.pointed(), std::vector<std::string>{});

  note("out.test", "0badbeef");
  note("in.test", "0badbeef");
  for (auto until = std::chrono::steady_clock::now() + 6s;
       setA.records.pointed().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(setA.records.pointed(), std::vector<std::string>{"out.test"});
  EXPECT_FALSE(nodras[0]->session().waitClosed(10ms));
}

// Connections that land at the member not holding the session are carried
// to the one that does: an outside client with an old address of the name,
// a data connection answering the other member's Open, a dial. A nodra
// cannot pass itself off as a member.
TEST(SetSessions, ConnectionsThatLandAtAnotherMemberReachTheSession) {
  auto etcd = Etcd::start();
  ASSERT_TRUE(etcd) << etcd.error().message();
  InSet setA(**etcd), setB(**etcd);
  TestRelay a(setA.configure(), setA.listenFd);
  TestRelay b(setB.configure(&a), setB.listenFd);
  std::vector<std::unique_ptr<TestNodra>> nodras;
  nodras.push_back(std::make_unique<TestNodra>(a, "app.test"));
  nodras.push_back(std::make_unique<TestNodra>(b, "caller.test"));
  ASSERT_TRUE(seed(a, nodras));
  TestNodra& app = *nodras[0];
  ASSERT_NE(app.control(true).find("\"ok\":true"), std::string::npos);
  // B forwards once its copy has the claim and A's announcement.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !(setB.mirror->ownerOf("app.test") && setB.mirror->forwardAddressOf(setA.member->id())) &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }

  // An outside client at B; the nodra answers A's Open at B too.
  TestNodra appAtB(b, app);
  std::string hello = makeClientHello("app.test") + "early";
  int fd = connectLocal(b.port());
  sendAll(fd, hello);
  std::string open = app.nextOpen();
  ASSERT_NE(open, "");
  EXPECT_EQ(field(open, "kind"), "outside");
  EXPECT_EQ(field(open, "from"), "127.0.0.1:" + std::to_string(localPort(fd)));
  const std::string token = field(open, "open");
  EXPECT_EQ(token.substr(0, 8), setA.member->id());
  auto data = appAtB.answer(token, "from the nodra");
  ASSERT_TRUE(data->ok());
  EXPECT_EQ(data->readN(hello.size()), hello);
  EXPECT_EQ(readN(fd, 14), "from the nodra");
  sendAll(fd, "more");
  EXPECT_EQ(data->readN(4), "more");
  ::close(fd);
  EXPECT_TRUE(data->waitClosed());

  // A dial at B of the nodra held at A.
  Client call(b.port(), nodraOptions(nodras[1]->id()));
  call.send("{\"op\":\"dial\",\"name\":\"app.test\"}\nsent early");
  open = app.nextOpen();
  EXPECT_EQ(field(open, "kind"), "site");
  EXPECT_EQ(field(open, "from"), "caller.test");
  auto site = app.answer(field(open, "open"), "welcome");
  EXPECT_EQ(call.readLine().value_or(""), "{\"ok\":true,\"name\":\"app.test\"}\n");
  EXPECT_EQ(site->readN(10), "sent early");
  EXPECT_EQ(call.readN(7), "welcome");

  // A nodra saying it forwards is refused, its hello believed nowhere.
  for (TestRelay* at : {&a, &b}) {
    Client fake(at->port(), nodraOptions(nodras[1]->id()));
    fake.send("{\"op\":\"forward\",\"name\":\"app.test\",\"kind\":\"dial\",\"fingerprint\":\"" +
              app.id().fingerprint + "\"}\n");
    EXPECT_EQ(fake.readLine().value_or(""), "{\"problem\":\"not a thing this relay does\"}\n");
  }
  EXPECT_EQ(app.nextOpen(300ms), "");
}

}  // namespace
}  // namespace nodra::test
