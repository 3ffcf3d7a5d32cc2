// The state file's transaction: its written form, failures that leave the
// file alone, the lock between tasks, and what root may write where.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "store/store.h"
#include "store_fixture.h"
#include "support.h"

namespace nodra {
namespace {

using test::readFile;
using test::writeFile;

std::string fp(char c) { return std::string(64, c); }

State knownState() {
  auto rep = [](std::string_view two) {
    std::string s;
    for (int i = 0; i < 32; i++) s += two;
    return s;
  };
  State s;
  s.Groups = {Group{"default", "", Time::fromUnix(1772704800)},
              Group{"smith", "Smith <s> & Sons", Time::fromUnix(1772704800, 500'000'000)}};
  s.Nodras = {Nodra{rep("a1"), "a.home.test", true, Time::fromUnix(1772704862, 123456789),
                    "default", false},
              Nodra{rep("b2"), "b.home.test", false, Time::fromUnix(1772704862, 120'000'000),
                    "smith", true}};
  s.Codes = {storedCode{rep("c3"), Time::fromUnix(1772704800 + 86400, 0, 3600), "smith"}};
  return s;
}

TEST_F(StoreTest, WritesTheGoldenFormAndReadsItBack) {
  const std::string golden = readFile(test::sourceDir() + "/tests/store/golden/state.json");
  ASSERT_FALSE(golden.empty());
  ASSERT_TRUE(store.with([](State& s) -> Result<bool> {
    s = knownState();
    return true;
  }));
  EXPECT_EQ(readFile(statePath()), golden);

  // Read and written again unchanged: times keep their zones, flags their
  // absence, the escapes their form.
  ASSERT_TRUE(store.with([](State&) -> Result<bool> { return true; }));
  EXPECT_EQ(readFile(statePath()), golden);
}

TEST_F(StoreTest, NodrasAreNullUntilOneWasAddedAndAnEmptyListAfter) {
  ASSERT_TRUE(store.AddGroup("smith", ""));
  EXPECT_EQ(readFile(statePath()),
            "{\n  \"groups\": [\n    {\n      \"id\": \"smith\",\n      \"created\": "
            "\"2026-03-05T09:00:00Z\"\n    }\n  ],\n  \"nodras\": null\n}\n");
  ASSERT_TRUE(store.with([](State& s) -> Result<bool> {
    s.Nodras.push_back(Nodra{fp('a'), "a.home.test", false, {}, "smith", false});
    return true;
  }));
  ASSERT_TRUE(store.Remove("a.home.test"));
  EXPECT_NE(readFile(statePath()).find("\"nodras\": []\n"), std::string::npos);
}

TEST_F(StoreTest, FirstTransactionMakesTheDirectoryAndWritesOnlyOnChange) {
  store.Dir = dir.file("a/b/state");
  ASSERT_TRUE(store.with([](State&) -> Result<bool> { return false; }));
  struct stat st {};
  ASSERT_EQ(::stat(store.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((store.Dir + "/state.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(test::fileExists(statePath()));

  ASSERT_TRUE(store.AddGroup("g", ""));
  ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, MigrationIsSeenByEveryoneButWrittenOnlyWithAChange) {
  const std::string old =
      "{\"nodras\":[{\"fingerprint\":\"" + fp('a') +
      "\",\"name\":\"a.home.test\",\"joined\":\"2025-01-02T03:04:05Z\"}],"
      "\"codes\":[{\"hash\":\"h\",\"expires\":\"2030-01-01T00:00:00Z\"}],\"extra\":1}";
  writeFile(statePath(), old);

  auto groups = store.Groups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].ID, "default");
  EXPECT_EQ((*groups)[0].Nodras, 1);
  EXPECT_EQ((*groups)[0].Codes, 1);
  auto found = store.ByFingerprint(fp('a'));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Group, "default");
  EXPECT_EQ(store.ByFingerprint(fp('b')).value(), std::nullopt);
  auto failing = store.with([](State&) -> Result<bool> { return fail("no"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "no");
  EXPECT_EQ(readFile(statePath()), old);

  // The group that the migration made counts as existing.
  auto again = store.AddGroup("default", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "there is a group default already");

  ASSERT_TRUE(store.AddGroup("other", ""));
  const std::string now = readFile(statePath());
  EXPECT_NE(now.find("\"id\": \"default\""), std::string::npos);
  EXPECT_EQ(now.find("extra"), std::string::npos);
}

TEST_F(StoreTest, AStateThatDoesNotParseStopsEveryTransactionAndStaysAsItIs) {
  struct Case {
    std::string content;
    std::string cause;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"nodras\": [", "invalid JSON"},
      {"[]", "json: the state is a list, not an object"},
      {"{\"nodras\": {}}", "json: \"nodras\" is an object, not a list"},
      {"{\"groups\": [{\"id\": 7}]}", "json: \"id\" is a number, not text"},
      {"{\"nodras\": [{\"held\": \"yes\"}]}", "json: \"held\" is text, not true or false"},
      {"{\"codes\": [{\"expires\": \"tomorrow\"}]}",
       "parsing time \"tomorrow\": not an RFC 3339 time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(statePath(), c.content);
    auto r = store.AddGroup("g", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), statePath() + ": " + c.cause);
    EXPECT_EQ(readFile(statePath()), c.content);
    // Nor is it taken for "no such nodra".
    auto found = store.ByFingerprint(fp('a'));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), statePath() + ": " + c.cause);
  }
}

TEST_F(StoreTest, KeysInAnotherCaseAreRead) {
  writeFile(statePath(), "{\"NODRAS\": [{\"Fingerprint\": \"" + fp('a') +
                             "\", \"Name\": \"a.home.test\", \"Group\": \"g\", \"HELD\": true}],"
                             " \"Groups\": [{\"ID\": \"g\"}]}");
  auto n = store.ByFingerprint(fp('a')).value();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Name, "a.home.test");
  EXPECT_EQ(n->Group, "g");
  EXPECT_TRUE(n->Held);
}

TEST_F(StoreTest, AWriteDropsCodesThatExpireByThatMoment) {
  const Time at = clock;
  ASSERT_TRUE(store.with([&](State& s) -> Result<bool> {
    s.Codes = {storedCode{"due", at, "g"}, storedCode{"later", at.addNanos(1), "g"}};
    return true;
  }));
  const std::string text = readFile(statePath());
  EXPECT_EQ(text.find("\"due\""), std::string::npos);
  EXPECT_NE(text.find("\"later\""), std::string::npos);
}

// A read reuses the last parse only while state.json is the very file that
// was parsed: whoever changes it, another process or a hand edit of the same
// size, the next read sees the change.
TEST_F(StoreTest, EveryReadSeesTheLatestState) {
  auto rename = [](std::string name) {
    return [name](State& s) -> Result<bool> {
      if (s.Nodras.empty()) s.Nodras.push_back(Nodra{fp('a'), "", false, Time::fromUnix(0), "g"});
      s.Nodras.front().Name = name;
      return true;
    };
  };
  auto nameNow = [&] {
    auto found = store.ByFingerprint(fp('a'));
    EXPECT_TRUE(found) << found.error().message();
    return found && *found ? (*found)->Name : std::string("-");
  };
  ASSERT_TRUE(store.with(rename("a.home.test")));
  ASSERT_EQ(nameNow(), "a.home.test");

  // Names of one length, so only the content tells the versions apart.
  for (int round = 0; round < 20; round++) {
    const std::string name = round % 2 == 0 ? "b.home.test" : "a.home.test";
    pid_t pid = ::fork();
    if (pid == 0) {
      Store other{store.Dir, nullptr};
      ::_exit(other.with(rename(name)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(nameNow(), name) << "round " << round;
    if (round % 5 == 0) {
      EXPECT_EQ(nameNow(), name);  // and again, from what was kept
    }
  }

  // Edited by hand, in place.
  std::string text = readFile(statePath());
  size_t at = text.find("a.home.test");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 1, "c");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later time stamp
  writeFile(statePath(), text);
  EXPECT_EQ(nameNow(), "c.home.test");
}

TEST_F(StoreTest, TransactionsOfOneProcessDoNotLoseUpdates) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; i++) {
        Store copy = store;
        ASSERT_TRUE(copy.AddGroup(fmt::format("g{}-{}", t, i), ""));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto groups = store.Groups();
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), 20u);
}

// Root writes into a directory that the service's user owns: what it writes
// goes to that user, and nothing the user planted there can steer the write.
class RootStoreTest : public StoreTest {
 protected:
  static constexpr uid_t kUser = 65534;
  void SetUp() override {
    StoreTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chown(store.Dir.c_str(), kUser, kUser), 0);
  }
};

TEST_F(RootStoreTest, WrittenFilesBelongToTheDirectorysOwner) {
  ASSERT_TRUE(store.AddGroup("g", ""));
  ASSERT_TRUE(store.AddDomain("home.test", "tok"));
  for (const std::string& f : {statePath(), store.Dir + "/state.lock", store.domainDir(),
                               store.domainDir() + "/home.test.token"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, kUser) << f;
    EXPECT_EQ(st.st_gid, kUser) << f;
  }
}

TEST_F(RootStoreTest, PlantedLinksAreNotFollowed) {
  test::TempDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  writeFile(victim, "precious\n");
  auto untouched = [&] {
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_EQ(st.st_uid, 0u);
  };

  // A link where a temporary is made goes, and the write lands in a file of
  // its own: a symlink is never followed, a hard link never truncated.
  struct Case {
    std::string tmp;
    std::function<Result<>()> write;
  };
  int groups = 0;
  const Case cases[] = {
      {"state.json.tmp", [&] { return store.AddGroup("g" + std::to_string(groups++), ""); }},
      {"now.json.tmp", [&] { return store.WriteNow({"a.test"}); }},
      {"domains/home.test.token.tmp", [&] { return store.AddDomain("home.test", "tok"); }},
  };
  ASSERT_EQ(::mkdir(store.domainDir().c_str(), 0700), 0);
  for (const Case& c : cases) {
    for (bool hard : {false, true}) {
      SCOPED_TRACE(c.tmp + (hard ? " (hard link)" : " (symlink)"));
      const std::string at = store.Dir + "/" + c.tmp;
      ASSERT_EQ(hard ? ::link(victim.c_str(), at.c_str()) : ::symlink(victim.c_str(), at.c_str()),
                0);
      auto r = c.write();
      EXPECT_TRUE(r) << r.error().message();
      untouched();
      struct stat st {};
      EXPECT_NE(::lstat(at.c_str(), &st), 0);
      const std::string written = at.substr(0, at.size() - 4);
      ASSERT_EQ(::lstat(written.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
    }
  }

  // A lock file hard-linked to a file elsewhere still carries the lock, but
  // its owner is never changed.
  ASSERT_EQ(::unlink((store.Dir + "/state.lock").c_str()), 0);
  ASSERT_EQ(::link(victim.c_str(), (store.Dir + "/state.lock").c_str()), 0);
  EXPECT_TRUE(store.AddGroup("h", ""));
  untouched();

  // A lock file that is a link is refused before anything is read.
  ASSERT_EQ(::unlink((store.Dir + "/state.lock").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (store.Dir + "/state.lock").c_str()), 0);
  EXPECT_FALSE(store.AddGroup("g", ""));
  untouched();

  // The token directory swapped for a link to a directory elsewhere.
  ASSERT_EQ(::unlink((store.domainDir() + "/home.test.token").c_str()), 0);
  ASSERT_EQ(::rmdir(store.domainDir().c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), store.domainDir().c_str()), 0);
  EXPECT_FALSE(store.AddDomain("home.test", "tok"));
  struct stat st {};
  ASSERT_EQ(::stat(elsewhere.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(test::fileExists(elsewhere.file("home.test.token")));
}

}  // namespace
}  // namespace nodra
