// A relay of a set: its sessions follow the set's records in etcd through
// the relay's copy, at once and without asking etcd at each ping, and they
// outlast an etcd that does not answer.
#include <gtest/gtest.h>

#include "etcd.h"
#include "store/etcd_mirror.h"
#include "store/etcd_state.h"
#include "testtls.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "/set/";

TEST(SetSessions, AnAdministratorsChangeReachesItsSessionAtOnceAndEtcdMayGoAway) {
  auto etcd = Etcd::start();
  ASSERT_TRUE(etcd) << etcd.error().message();
  auto client = etcd::Client::Make({.endpoints = (*etcd)->endpoints()});
  ASSERT_TRUE(client);
  auto state = std::make_shared<const store::EtcdState>(*client, kPrefix);
  std::shared_ptr<store::EtcdMirror> mirror;
  // The pings are far apart: only the watch can bring a change in time.
  TestRelay relay([&](relay::Server& s) {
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
    mirror = *m;
    s.Mirror = mirror;
  });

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
    warned += line.find("etcd does not answer") != std::string::npos;
  }
  EXPECT_EQ(warned, 1);
  relay.stop();
  mirror->Stop();
}

}  // namespace
}  // namespace nodra::test
