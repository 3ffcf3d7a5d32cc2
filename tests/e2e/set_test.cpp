// A set of three relays as administrators run it: real nodra-relay serve
// processes on 127.0.0.2, 127.0.0.3 and 127.0.0.4 sharing an etcd cluster of
// three members, one Pebble and one fake DNS API, with nodra-peer as the
// nodra and curl as the outside client. A member dies, etcd loses a member
// and then all of them, and several commands and relays write at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "etcd.h"
#include "fake_cloudflare.h"
#include "pebble.h"
#include "support.h"

namespace nodra {
namespace {

using test::Background;
using test::eventually;

constexpr const char* kRelay = "relay.home.test";
constexpr int kMembers = 3;

std::string sh(const std::string& cmd) {
  auto r = test::runProgram("/bin/sh", {"-c", cmd});
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The join code in what `nodra-relay code` wrote.
std::string codeIn(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(relay\.home\.test/([0-9A-Z-]{19}))"))) return "";
  return m[1].str();
}

// The sandbox's report in a relay's log, without its ABI and capabilities:
// "N paths, no_new_privs on X of Y threads".
std::string sandboxReport(const std::string& log) {
  std::smatch m;
  if (!std::regex_search(log, m,
                         std::regex(R"(sandbox: landlock abi \d+, (\d+ paths, no_new_privs on )"
                                    R"((\d+) of (\d+) threads))"))) {
    return "";
  }
  return m[1].str() +
         (m[2].str() == m[3].str() ? "every thread" : m[2].str() + " of " + m[3].str());
}

// Everything a set needs, and its three members, each with its own address,
// state directory and relay.conf. Members are numbered from 0; member i is
// at 127.0.0.(i+2), all on the same port.
class RelaySet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::Etcd::start({.members = kMembers});
    ASSERT_TRUE(started) << started.error().message();
    etcd = std::move(*started);
    auto ca = test::Pebble::start({.nonceReject = 0});
    ASSERT_TRUE(ca) << ca.error().message();
    pebble = std::move(*ca);
    cloudflare.addZone("home.test");
    cloudflare.addToken("set-token", {"home.test"});
    cloudflare.mirrorTXT(pebble->challtestsrvURL());
    test::writeFile(dir.file("cloudflare.token"), "set-token\n");
    port = test::freePort();
    std::string endpoints;
    for (const auto& e : etcd->endpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    for (int i = 0; i < kMembers; ++i) {
      test::TempDir& own = *memberDirs.emplace_back(std::make_unique<test::TempDir>());
      confs.push_back(
          test::writeConfig(own, {"name = " + std::string(kRelay), "address = " + address(i),
                                  "cloudflare_token_file = " + dir.file("cloudflare.token"),
                                  "state_dir = " + own.file("state"), "listen = " + listen(i),
                                  "acme_directory = " + pebble->directoryURL(),
                                  "cloudflare_api = " + cloudflare.api(), "etcd = " + endpoints}));
    }
    serves.resize(kMembers);
    // All three at once: one of them orders the set's certificate.
    for (int i = 0; i < kMembers; ++i) start(i);
    for (int i = 0; i < kMembers; ++i) {
      ASSERT_TRUE(serves[i]->waitFor(": relay.home.test, on " + listen(i) + "\n", 180))
          << "member " << i << ":\n"
          << serves[i]->output() << pebble->logs();
    }
    auto root = pebble->issuingRoot();
    ASSERT_TRUE(root);
    test::writeFile(dir.file("relay-root.pem"), *root);
  }

  static std::string address(int i) { return "127.0.0." + std::to_string(i + 2); }
  std::string listen(int i) const { return address(i) + ":" + std::to_string(port); }
  // The members' listen addresses in the given order, as nodra-peer's
  // --relay takes them.
  std::string relays(std::initializer_list<int> order) const {
    std::string out;
    for (int i : order) out += (out.empty() ? "" : ",") + listen(i);
    return out;
  }
  std::map<std::string, std::string> env() const {
    return {{"NODRA_RESOLVERS", pebble->dnsAddress()}, {"SSL_CERT_FILE", pebble->caFile()}};
  }
  void start(int i) {
    serves[i] = std::make_unique<Background>(
        test::relayBinary(), std::vector<std::string>{"-f", confs[i], "serve"}, env());
  }
  std::string logs() const {
    std::string out;
    for (int i = 0; i < kMembers; ++i) {
      out += "--- member " + std::to_string(i) + ":\n" + (serves[i] ? serves[i]->output() : "");
    }
    return out;
  }

  // An administrator's command through member i's relay.conf.
  test::ProcessResult command(int i, std::vector<std::string> args) {
    args.insert(args.begin(), {"-f", confs[i]});
    return test::runRelay(args);
  }
  std::string code(int i, const std::string& group = "") {
    auto r = group.empty() ? command(i, {"code"}) : command(i, {"code", group});
    EXPECT_EQ(r.status, 0) << r.err;
    return codeIn(r.out);
  }

  // nodra-peer for one nodra, with a directory of its own.
  std::vector<std::string> peer(const std::string& nodra, const std::string& relays) {
    ::mkdir(dir.file(nodra).c_str(), 0700);
    return {"--dir",        dir.file(nodra), "--relay", relays,
            "--relay-name", kRelay,          "--ca",    dir.file("relay-root.pem")};
  }
  test::ProcessResult join(const std::string& nodra, const std::string& relays,
                           const std::string& code) {
    auto args = peer(nodra, relays);
    args.insert(args.end(), {"join", code, nodra});
    return test::runProgram(NODRA_PEER_BINARY, args);
  }
  std::unique_ptr<Background> run(const std::string& nodra, const std::string& relays) {
    auto args = peer(nodra, relays);
    args.insert(args.end(), {"run", nodra, "127.0.0.1:" + std::to_string(site()), "--outside"});
    return std::make_unique<Background>(NODRA_PEER_BINARY, args);
  }

  // The nodras' own site: a plain TLS server that answers any name.
  int site() {
    if (sitePort != 0) return sitePort;
    sh("cd " + dir.path() +
       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
       "-subj /CN=site -keyout site.key -out site.pem 2>/dev/null");
    sitePort = test::freePort();
    siteServer = std::make_unique<Background>(
        "/usr/bin/openssl",
        std::vector<std::string>{"s_server", "-quiet", "-accept",
                                 "127.0.0.1:" + std::to_string(sitePort), "-cert",
                                 dir.file("site.pem"), "-key", dir.file("site.key"), "-www"});
    return sitePort;
  }
  // Whether an outside client for name, connecting to member i, gets the site.
  bool reaches(const std::string& name, int i) {
    auto r =
        test::runProgram("/usr/bin/curl", {"-sSk", "--max-time", "15", "--connect-to",
                                           name + ":443:" + listen(i), "https://" + name + "/"});
    return r.status == 0 && r.out.find("s_server") != std::string::npos;
  }

  std::vector<std::string> contents(const std::string& type, const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& r : cloudflare.records(type, name)) out.push_back(r.content);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Which member holds name's session, from the "connected" lines; -1 for
  // none yet.
  int holder(const std::string& name, size_t sessions = 1) const {
    for (int i = 0; i < kMembers; ++i) {
      if (serves[i] &&
          count(serves[i]->output(), name + " connected (from outside: true)") >= sessions) {
        return i;
      }
    }
    return -1;
  }

  std::unique_ptr<test::Etcd> etcd;
  std::unique_ptr<test::Pebble> pebble;
  test::FakeCloudflare cloudflare;
  test::TempDir dir;
  int port = 0;
  std::vector<std::unique_ptr<test::TempDir>> memberDirs;
  std::vector<std::string> confs;
  std::vector<std::unique_ptr<Background>> serves;
  int sitePort = 0;
  std::unique_ptr<Background> siteServer;
};

// One certificate for the set, from one order: the same files at every
// member, and each confined as a lone relay is.
TEST_F(RelaySet, ItsMembersShareOneCertificateAndEachIsConfined) {
  std::string all = logs();
  EXPECT_EQ(count(all, "certificate for relay.home.test, until "), 1u) << all;
  EXPECT_EQ(count(all, "certificate for relay.home.test from the set, until "), 2u) << all;
  EXPECT_EQ(count(all, "WARNING"), 0u) << all;
  const std::string cert = test::readFile(memberDirs[0]->file("state/cert.pem"));
  for (int i = 1; i < kMembers; ++i) {
    EXPECT_EQ(test::readFile(memberDirs[i]->file("state/cert.pem")), cert) << "member " << i;
  }
  // Each member adds its own address to the relay's name once announced.
  EXPECT_TRUE(eventually(
      [&] {
        return contents("A", kRelay) ==
               std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
      },
      30))
      << ::testing::PrintToString(contents("A", kRelay)) << logs();

  // Every member serves it: a nodra that trusts only Pebble's root joins at
  // each of them.
  for (int i = 0; i < kMembers; ++i) {
    auto joined = join("n" + std::to_string(i) + ".home.test", listen(i), code(i));
    EXPECT_EQ(joined.status, 0) << joined.err << logs();
  }

  // A lone relay with the same settings but etcd's, and the set's
  // certificate, confines itself the same way: the set adds no path, and
  // every thread it adds is confined too.
  test::FakeCloudflare ownAPI;
  ownAPI.addZone("home.test");
  ownAPI.addToken("set-token", {"home.test"});
  test::TempDir lone;
  ::mkdir(lone.file("state").c_str(), 0700);
  test::writeFile(lone.file("state/cert.pem"), cert);
  test::writeFile(lone.file("state/key.pem"), test::readFile(memberDirs[0]->file("state/key.pem")));
  const int lonePort = test::freePort();
  const std::string loneConf = test::writeConfig(
      lone, {"name = " + std::string(kRelay), "address = 127.0.0.5",
             "cloudflare_token_file = " + dir.file("cloudflare.token"),
             "state_dir = " + lone.file("state"), "listen = 127.0.0.5:" + std::to_string(lonePort),
             "acme_directory = " + pebble->directoryURL(), "cloudflare_api = " + ownAPI.api()});
  Background alone(test::relayBinary(), {"-f", loneConf, "serve"}, env());
  ASSERT_TRUE(alone.waitFor(": relay.home.test, on 127.0.0.5:", 60)) << alone.output();
  const std::string report = sandboxReport(alone.output());
  ASSERT_NE(report, "") << alone.output();
  for (int i = 0; i < kMembers; ++i) {
    EXPECT_EQ(sandboxReport(serves[i]->output()), report) << serves[i]->output();
  }
}

// A code made at one member joins at another; the outside reaches the nodra
// through any member; an administrator's change at a third ends its session
// at once; and when its relay dies, the nodra and its name move to a live
// member and the dead one's records go.
TEST_F(RelaySet, ANodraIsServedByTheSetAndMovesWhenItsRelayDies) {
  const std::string web = "web.home.test";
  auto joined = join(web, listen(1), code(0));
  ASSERT_EQ(joined.status, 0) << joined.err << logs();
  auto nodra = run(web, relays({1, 0, 2}));
  ASSERT_TRUE(eventually([&] { return holder(web) == 1; }, 60)) << logs() << nodra->output();
  ASSERT_TRUE(eventually([&] { return contents("A", web).size() == 1; }, 30)) << logs();
  EXPECT_EQ(contents("A", web), std::vector<std::string>{address(1)});
  EXPECT_TRUE(reaches(web, 1)) << logs();
  // Through members that do not hold the session, which forward it.
  EXPECT_TRUE(reaches(web, 0)) << logs();
  EXPECT_TRUE(reaches(web, 2)) << logs();
  auto list = command(2, {"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("connected"), std::string::npos) << list.out;

  // The pings are a minute apart: only the set's watch ends it this soon.
  auto began = std::chrono::steady_clock::now();
  auto off = command(2, {"outside", "off", web});
  EXPECT_EQ(off.status, 0) << off.err;
  ASSERT_TRUE(serves[1]->waitFor(web + " disconnected", 10)) << logs();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_TRUE(contents("A", web).empty());

  // The nodra comes back (its agent retries) once outside is on again, now
  // at member 0, the first it tries.
  nodra.reset();
  ASSERT_EQ(command(2, {"outside", "on", web}).status, 0);
  nodra = run(web, relays({0, 1, 2}));
  ASSERT_TRUE(eventually([&] { return holder(web) == 0; }, 60)) << logs() << nodra->output();
  ASSERT_TRUE(
      eventually([&] { return contents("A", web) == std::vector<std::string>{address(0)}; }, 30))
      << logs();

  // Member 0 dies: the nodra reconnects to member 1, which takes its name.
  serves[0]->signal(SIGKILL);
  serves[0]->wait(30);
  ASSERT_TRUE(eventually(
      [&] { return count(serves[1]->output(), web + " connected (from outside: true)") == 2; }, 60))
      << logs() << nodra->output();
  EXPECT_TRUE(
      eventually([&] { return contents("A", web) == std::vector<std::string>{address(1)}; }, 30))
      << logs();
  EXPECT_TRUE(reaches(web, 1)) << logs();
  // Once its lease ends, the janitor takes the dead member off the relay's
  // own name, and no record anywhere holds its address.
  EXPECT_TRUE(eventually(
      [&] {
        return contents("A", kRelay) == std::vector<std::string>{address(1), address(2)};
      },
      60))
      << logs();
  for (const auto& r : cloudflare.records()) EXPECT_NE(r.content, address(0)) << r.name;
  list = command(2, {"list"});
  EXPECT_NE(list.out.find("connected"), std::string::npos) << list.out;
}

// A member frozen past its lease looks gone to etcd, but still accepts
// connections: the janitor leaves its records. Thawed, it announces itself
// anew and its nodra is connected again, there.
TEST_F(RelaySet, AMemberFrozenPastItsLeaseComesBackWhole) {
  ASSERT_TRUE(eventually([&] { return contents("A", kRelay).size() == kMembers; }, 30)) << logs();
  const std::string web = "web.home.test";
  auto joined = join(web, listen(0), code(1));
  ASSERT_EQ(joined.status, 0) << joined.err << logs();
  auto nodra = run(web, relays({0}));
  ASSERT_TRUE(eventually([&] { return holder(web) == 0; }, 60)) << logs() << nodra->output();
  auto shows = [&](const std::string& now) {
    auto list = command(1, {"list"});
    return list.status == 0 && list.out.find(web) != std::string::npos &&
           list.out.find(now) != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return shows("connected"); }, 10));

  serves[0]->signal(SIGSTOP);
  // Its lease ends: its claim goes with it.
  EXPECT_TRUE(eventually([&] { return shows("away"); }, 30)) << logs();
  std::this_thread::sleep_for(std::chrono::seconds(8));  // a janitor's round and more
  EXPECT_EQ(contents("A", kRelay).size(), static_cast<size_t>(kMembers)) << logs();
  EXPECT_EQ(contents("A", web), std::vector<std::string>{address(0)});

  serves[0]->signal(SIGCONT);
  EXPECT_TRUE(eventually([&] { return shows("connected"); }, 30)) << logs() << nodra->output();
  EXPECT_TRUE(reaches(web, 1)) << logs();
  EXPECT_EQ(contents("A", web), std::vector<std::string>{address(0)});
  // Its new announcement adds its address to the relay's name again.
  EXPECT_TRUE(eventually(
      [&] { return count(serves[0]->output(), "relay.home.test points at this relay") == 2; }, 10))
      << logs();
  EXPECT_EQ(contents("A", kRelay).size(), static_cast<size_t>(kMembers)) << logs();
  EXPECT_EQ(count(logs(), "WARNING"), 0u) << logs();
}

// etcd loses one member: nothing shows. It loses all: connected nodras stay
// served, joins and commands fail naming etcd. It comes back: joins work
// again, and no relay was restarted.
TEST_F(RelaySet, TheSetRidesOutEtcdLosingAMemberAndThenAll) {
  ASSERT_TRUE(eventually([&] { return contents("A", kRelay).size() == kMembers; }, 30)) << logs();
  etcd->kill(0);
  const std::string web = "web.home.test";
  auto joined = join(web, listen(1), code(0));
  ASSERT_EQ(joined.status, 0) << joined.err << logs();
  auto nodra = run(web, relays({1}));
  ASSERT_TRUE(eventually([&] { return holder(web) == 1; }, 60)) << logs() << nodra->output();
  EXPECT_TRUE(reaches(web, 2)) << logs();
  EXPECT_EQ(count(logs(), "WARNING"), 0u) << logs();
  const std::string spare = code(2);
  ASSERT_NE(spare, "");

  etcd->stop(1);
  etcd->stop(2);
  for (int i = 0; i < kMembers; ++i) {
    EXPECT_TRUE(serves[i]->waitFor("WARNING: etcd does not answer at ", 30)) << logs();
  }
  EXPECT_TRUE(reaches(web, 1)) << logs();
  EXPECT_TRUE(reaches(web, 2)) << logs();
  auto refused = join("late.home.test", listen(0), spare);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE((refused.out + refused.err).find("etcd"), std::string::npos)
      << refused.out << refused.err;
  auto noCode = command(0, {"code"});
  EXPECT_EQ(noCode.status, 1);
  EXPECT_NE(noCode.err.find("etcd does not answer at "), std::string::npos) << noCode.err;

  auto back = etcd->restartAll();
  ASSERT_TRUE(back) << back.error().message() << etcd->logs();
  for (int i = 0; i < kMembers; ++i) {
    EXPECT_TRUE(serves[i]->waitFor("etcd answers again", 60)) << logs();
    EXPECT_EQ(count(serves[i]->output(), "WARNING"), 1u) << serves[i]->output();
  }
  EXPECT_TRUE(eventually([&] { return join("late.home.test", listen(0), spare).status == 0; }, 30))
      << logs();
  EXPECT_TRUE(reaches(web, 0)) << logs();
  for (int i = 0; i < kMembers; ++i) EXPECT_TRUE(serves[i]->running()) << "member " << i;
}

// Eight command processes and three relays write at once; afterwards every
// group, code and nodra they reported is there, once.
TEST_F(RelaySet, CommandsAndRelaysWritingAtOnceLoseNoUpdate) {
  std::vector<std::string> codes;
  for (int i = 0; i < kMembers; ++i) codes.push_back(code(i));
  constexpr int kCommands = 8, kCodesEach = 3;
  std::vector<std::thread> writers;
  std::vector<std::string> failures(kCommands + kMembers);
  for (int c = 0; c < kCommands; ++c) {
    writers.emplace_back([&, c] {
      const std::string group = "g" + std::to_string(c);
      auto made = command(c % kMembers, {"group", "add", group});
      if (made.status != 0) failures[c] += made.err;
      for (int k = 0; k < kCodesEach; ++k) {
        if (codeIn(command((c + k) % kMembers, {"code", group}).out).empty()) {
          failures[c] += "no code for " + group + "\n";
        }
      }
    });
  }
  for (int i = 0; i < kMembers; ++i) {
    writers.emplace_back([&, i] {
      auto r = join("n" + std::to_string(i) + ".home.test", listen(i), codes[i]);
      if (r.status != 0) failures[kCommands + i] = r.err;
    });
  }
  for (auto& w : writers) w.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");

  auto groups = command(2, {"group", "list"});
  ASSERT_EQ(groups.status, 0) << groups.err;
  std::set<std::string> rows;
  std::istringstream lines(groups.out);
  for (std::string line; std::getline(lines, line);) rows.insert(line);
  for (int c = 0; c < kCommands; ++c) {
    bool found = std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
      return std::regex_match(row, std::regex("g" + std::to_string(c) + R"(\s+0\s+3\s*)"));
    });
    EXPECT_TRUE(found) << "g" << c << "\n" << groups.out;
  }
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
    return std::regex_match(row, std::regex(R"(default\s+3\s+0\s*)"));
  })) << groups.out;
  auto list = command(1, {"list"});
  for (int i = 0; i < kMembers; ++i) {
    EXPECT_EQ(count(list.out, "n" + std::to_string(i) + ".home.test"), 1u) << list.out;
  }
}

}  // namespace
}  // namespace nodra
