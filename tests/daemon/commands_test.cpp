// The commands that take names away (remove, outside, group remove) and the
// domain tokens, run as the real binary against the fake Cloudflare API.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "fake_cloudflare.h"
#include "identity/identity.h"
#include "store/store.h"
#include "support.h"

namespace nodra {
namespace {

using test::FakeCloudflare;
using test::ProcessResult;

constexpr const char* kV4 = "192.0.2.10";
constexpr const char* kToken = "tok-default-5ecret";

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.addZone("home.test");
    api.addToken(kToken, {"home.test"});
    test::writeFile(dir.file("cloudflare.token"), std::string(kToken) + "\n");
    conf = test::writeConfig(dir, {
                                      "name = relay.home.test",
                                      std::string("address = ") + kV4,
                                      "cloudflare_token_file = " + dir.file("cloudflare.token"),
                                      "state_dir = " + dir.file("state"),
                                      "cloudflare_api = " + api.api(),
                                      "acme_directory = https://127.0.0.1:9/dir",
                                  });
    store.Dir = dir.file("state");
  }

  ProcessResult run(std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), {"-f", conf});
    test::ProcessOptions opts;
    opts.input = input;
    opts.env["NODRA_RESOLVERS"] = "127.0.0.1:9";
    return test::runRelay(words, opts);
  }

  // A joined nodra; with outside, its name points at the relay.
  std::string join(const std::string& name, bool outside, const std::string& group = "") {
    auto code = store.NewCode(group);
    EXPECT_TRUE(code) << code.error().message();
    std::string fp = hashCode(name);  // any 64 hex digits do
    auto joined = store.JoinUnless(*code, fp, name);
    EXPECT_TRUE(joined) << joined.error().message();
    if (outside) {
      EXPECT_TRUE(store.SetOutside(fp, true));
      if (name.ends_with(".home.test")) api.addRecord("home.test", "A", name, kV4);
    }
    return fp;
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto list = store.List("");
    EXPECT_TRUE(list);
    for (const auto& n : *list) out.push_back(n.Name);
    return out;
  }

  test::TempDir dir;
  FakeCloudflare api;
  std::string conf;
  Store store;
};

TEST_F(CommandsTest, RemoveTakesTheNodraAndItsRecordAway) {
  std::string fp = join("a.home.test", true);
  join("b.home.test", false);
  api.addRecord("home.test", "A", "a.home.test", "198.51.100.7");  // not ours: stays

  std::string upper = fp;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  auto r = run({"remove", upper});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a.home.test was taken away; the relay drops it within half a minute.\n");
  EXPECT_EQ(r.err, "a.home.test no longer points at this relay\n");
  EXPECT_EQ(names(), std::vector<std::string>{"b.home.test"});
  ASSERT_EQ(api.records("A", "a.home.test").size(), 1u);
  EXPECT_EQ(api.records("A", "a.home.test")[0].content, "198.51.100.7");

  // A nodra that was not pointed: no API call at all.
  api.clearRequests();
  r = run({"remove", "B.home.test."});
  EXPECT_EQ(r.out, "b.home.test was taken away; the relay drops it within half a minute.\n");
  EXPECT_TRUE(api.calls().empty());
}

TEST_F(CommandsTest, RemoveFailures) {
  auto r = run({"remove"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nodra-relay: which nodra? nodra-relay remove nas.home.example\n");

  r = run({"remove", " X.Home.Test "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "nodra-relay: no nodra has joined as x.home.test\n");
}

TEST_F(CommandsTest, RecordThatCannotBeTakenAwayDoesNotFailTheCommand) {
  join("a.home.test", true);
  api.failNext("GET", "/dns_records?type=A", 500, FakeCloudflare::failure({"internal error"}));
  auto r = run({"remove", "a.home.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "The record of a.home.test could not be taken away: Cloudflare: internal error\n"
            "a.home.test was taken away; the relay drops it within half a minute.\n");
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(api.records("A", "a.home.test").size(), 1u);

  // Without a readable token file, the line names the token's failure.
  join("c.home.test", true);
  ::unlink(dir.file("cloudflare.token").c_str());
  r = run({"outside", "off", "c.home.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "The record of c.home.test could not be taken away: the Cloudflare token: open " +
                dir.file("cloudflare.token") +
                ": no such file or directory\n"
                "From outside is off for c.home.test, and stays off until: nodra-relay "
                "outside on c.home.test\n");
}

TEST_F(CommandsTest, OutsideOffHoldsAndTakesTheRecordAway) {
  join("a.home.test", true);
  auto r = run({"outside", "off", "A.home.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "From outside is off for a.home.test, and stays off until: nodra-relay outside on "
            "a.home.test\n");
  EXPECT_EQ(r.err, "a.home.test no longer points at this relay\n");
  EXPECT_TRUE(api.records("A", "a.home.test").empty());
  auto rec = store.List("")->at(0);
  EXPECT_TRUE(rec.Held);
  EXPECT_FALSE(rec.Outside);

  // Held already: the same words, and no record work.
  api.clearRequests();
  auto again = run({"outside", "off", "a.home.test"});
  EXPECT_EQ(again.out, r.out);
  EXPECT_TRUE(api.calls().empty());

  r = run({"outside", "on", "a.home.test"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "a.home.test may switch From outside on again, on the nodra: Maintenance, Relay. This "
            "does not switch it on.\n");
  EXPECT_FALSE(store.List("")->at(0).Held);
  EXPECT_TRUE(api.calls().empty());  // nothing is pointed here
}

TEST_F(CommandsTest, OutsideFailures) {
  join("a.home.test", false);
  const std::vector<std::vector<std::string>> usage = {{"outside"},
                                                       {"outside", "on"},
                                                       {"outside", "On", "a.home.test"},
                                                       {"outside", "no", "a.home.test"}};
  for (const auto& words : usage) {
    auto r = run(words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nodra-relay: nodra-relay outside off NAME, or nodra-relay outside on NAME\n");
  }
  auto r = run({"outside", "off", "b.home.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nodra-relay: no nodra has joined as b.home.test\n");
}

TEST_F(CommandsTest, GroupRemoveAsksFirst) {
  struct Case {
    std::string input;
    bool removes;
  };
  const Case cases[] = {{"y\n", true}, {" YES \n", true}, {"Yes", true},    {"n\n", false},
                        {"\n", false}, {"", false},       {"yess\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ASSERT_TRUE(store.AddGroup("smith", "The Smiths"));
    join("b.home.test", false, "smith");
    join("a.home.test", false, "smith");
    auto r = run({"group", "remove", "smith"}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string prompt = "Take away group smith and its 2 nodras: a.home.test, b.home.test? [y/N] ";
    if (c.removes) {
      EXPECT_EQ(r.out, prompt +
                           "Group smith was taken away, with its 2 nodras; the relay drops them "
                           "within half a minute.\n");
      EXPECT_TRUE(names().empty());
    } else {
      EXPECT_EQ(r.out, prompt + "Nothing was taken away.\n");
      EXPECT_EQ(names().size(), 2u);
      ASSERT_TRUE(store.RemoveGroup("smith"));
    }
  }
}

TEST_F(CommandsTest, GroupRemoveWithTheSwitch) {
  ASSERT_TRUE(store.AddGroup("smith", ""));
  ASSERT_TRUE(store.AddGroup("solo", ""));
  ASSERT_TRUE(store.AddGroup("empty", ""));
  join("a.home.test", true, "smith");
  join("x.other.example", true, "smith");  // no token sees its zone
  join("s.home.test", false, "solo");
  join("k.home.test", false);  // in default: stays

  auto r = run({"group", "remove", "smith", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "The record of x.other.example could not be taken away: the token sees no zone that "
            "x.other.example is in\n"
            "Group smith was taken away, with its 2 nodras; the relay drops them within half a "
            "minute.\n");
  EXPECT_EQ(r.err, "a.home.test no longer points at this relay\n");
  EXPECT_TRUE(api.records("A", "a.home.test").empty());

  r = run({"group", "remove", "solo", "-y"});
  EXPECT_EQ(r.out,
            "Group solo was taken away, with its 1 nodra; the relay drops them within half a "
            "minute.\n");
  r = run({"group", "remove", "empty"}, "y\n");
  EXPECT_EQ(r.out,
            "Take away group empty? [y/N] Group empty was taken away, with its 0 nodras; the relay "
            "drops them within half a minute.\n");
  EXPECT_EQ(names(), std::vector<std::string>{"k.home.test"});
}

TEST_F(CommandsTest, GroupRemoveFailures) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"group", "remove"}, "which group? nodra-relay group remove smith"},
      {{"group", "remove", "-y", "smith"}, "there is no group -y"},
      {{"group", "remove", "nope"}, "there is no group nope"},
      {{"group", "Remove", "smith"},
       "nodra-relay group add ID \"Title\", group list, or group remove ID"},
      {{"group"}, "nodra-relay group add ID \"Title\", group list, or group remove ID"},
  };
  for (const Case& c : cases) {
    auto r = run(c.words, "y\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // no question asked
    EXPECT_EQ(r.err, "nodra-relay: " + c.err + "\n");
  }
}

TEST_F(CommandsTest, DomainAddTriesTheTokenAndKeepsIt) {
  api.addToken("tok-new", {"home.test"});
  auto r = run({"domain", "add", " Home.Test. "}, "  tok-new  \n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "A Cloudflare token for home.test, with Zone: Read and DNS: Edit on it: \n"
            "The relay makes the records of names in home.test with this token now.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(api.calls(), std::vector<std::string>{"GET /zones?name=home.test"});
  EXPECT_EQ(api.requests()[0].token, "tok-new");

  std::string file = store.domainDir() + "/home.test.token";
  EXPECT_EQ(test::readFile(file), "tok-new\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // From now on, names in the domain are pointed with it.
  EXPECT_EQ(store.TokenFor("a.home.test").Token, "tok-new");
}

TEST_F(CommandsTest, DomainAddRefusals) {
  api.addZone("other.test");
  api.addToken("tok-other", {"other.test"});
  const std::string prompt =
      "A Cloudflare token for home.test, with Zone: Read and DNS: Edit on it: ";
  struct Case {
    std::string domain, input, out, err;
  };
  const Case cases[] = {
      {"localhost", "tok-x\n", "", "which domain? nodra-relay domain add example.org"},
      {"", "tok-x\n", "", "which domain? nodra-relay domain add example.org"},
      {"home.test", "\n", prompt, "no token was given; nothing was kept"},
      {"home.test", "", prompt, "no token was given; nothing was kept"},
      {"home.test", "bad-Secret-1\n", prompt,
       "that token does not do for home.test, so it was not kept: Cloudflare: Invalid access "
       "token"},
      {"home.test", "tok-other\n", prompt,
       "that token does not do for home.test, so it was not kept: the token sees no zone that "
       "home.test is in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.input);
    auto r = run({"domain", "add", c.domain}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "nodra-relay: " + c.err + "\n");
    EXPECT_TRUE(store.Domains()->empty());
  }
  // A refused token appears nowhere but in the request.
  auto r = run({"domain", "add", "home.test"}, "bad-Secret-1\n");
  EXPECT_EQ(r.out.find("bad-Secret-1"), std::string::npos);
  EXPECT_EQ(r.err.find("bad-Secret-1"), std::string::npos);
}

TEST_F(CommandsTest, DomainListAndRemove) {
  auto r = run({"domain", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "No domain has a token of its own; every name's record is made with the token in "
            "relay.conf.\n");

  ASSERT_TRUE(store.AddDomain("b.home.test", "tok-b"));
  ASSERT_TRUE(store.AddDomain("a.home.test", "tok-a"));
  r = run({"domain", "list"});
  EXPECT_EQ(r.out, "a.home.test\nb.home.test\n");
  EXPECT_EQ(r.out.find("tok-"), std::string::npos);

  r = run({"domain", "remove", "A.Home.Test."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "The token for a.home.test is forgotten; its names' records are made with the token in "
            "relay.conf now.\n");
  EXPECT_EQ(*store.Domains(), std::vector<std::string>{"b.home.test"});
  EXPECT_TRUE(api.calls().empty());  // no record is touched

  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"domain", "remove", "a.home.test"}, "there is no token for a.home.test"},
      {{"domain", "remove"}, "which domain? nodra-relay domain remove example.org"},
      {{"domain"}, "nodra-relay domain add DOMAIN, domain list, or domain remove DOMAIN"},
      {{"domain", "List"}, "nodra-relay domain add DOMAIN, domain list, or domain remove DOMAIN"},
  };
  for (const Case& c : cases) {
    r = run(c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nodra-relay: " + c.err + "\n");
  }
}

// On a terminal the token is typed without echo.
TEST_F(CommandsTest, DomainAddDoesNotEchoTheTokenOnATerminal) {
  api.addToken("tok-typed-7", {"home.test"});
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string bin = test::relayBinary();
    execl(bin.c_str(), bin.c_str(), "-f", conf.c_str(), "domain", "add", "home.test", nullptr);
    _exit(127);
  }
  std::string seen;
  auto readSome = [&](const std::string& until) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
  };
  readSome("on it: ");
  ASSERT_NE(seen.find("on it: "), std::string::npos) << seen;
  ASSERT_EQ(write(master, "tok-typed-7\n", 12), 12);
  readSome("token now.");
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
  EXPECT_NE(seen.find("with this token now."), std::string::npos) << seen;
  EXPECT_EQ(seen.find("tok-typed-7"), std::string::npos) << seen;
  EXPECT_EQ(test::readFile(store.domainDir() + "/home.test.token"), "tok-typed-7\n");
}

}  // namespace
}  // namespace nodra
