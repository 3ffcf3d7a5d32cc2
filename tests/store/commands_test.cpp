// The commands code, list, group add and group list as the operator meets
// them: the real binary on a real state directory.
#include "cli/commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cli/config.h"
#include "etcd.h"
#include "store/etcd_state.h"
#include "store/store.h"
#include "support.h"

namespace nodra {
namespace {

using test::readFile;
using test::runProgram;
using test::runRelay;
using test::writeFile;

// Each test gets a fresh temporary directory, a config whose state directory lies inside it, and a
// Store opened on that same directory. The test can then seed and read state in-process while the
// real binary runs as a child. Both service URLs point at port 1 on loopback rather than at a real
// service.
class CommandTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Members initialise in declaration order, so dir must come before stateDir and conf, and
  // stateDir must come before store.
  std::string stateDir = dir.file("state");
  std::string conf = test::writeConfig(
      dir, {"name = relay.home.test", "address = 192.0.2.1", "state_dir = " + stateDir,
            "acme_directory = https://127.0.0.1:1/dir", "cloudflare_api = http://127.0.0.1:1/"});
  Store store{stateDir, nullptr};

  test::ProcessResult relay(std::vector<std::string> words) {
    // Prepends "-f conf" so that each run reads this test's config.
    words.insert(words.begin(), {"-f", conf});
    return runRelay(words);
  }
  // Checks the exact form of a user error: exit status 1, nothing on stdout, and one stderr line
  // with the program prefix. For example, the message "there is no group jones" expects
  // "nodra-relay: there is no group jones\n".
  void expectFailure(const std::vector<std::string>& words, const std::string& message) {
    auto r = relay(words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nodra-relay: " + message + "\n");
  }
  // Counts the stored join codes through a store transaction. The callback returns false, as the
  // read-only callbacks in this file do; the callbacks that change state return true.
  size_t codes() {
    size_t n = 0;
    EXPECT_TRUE(store.with([&](State& s) -> Result<bool> {
      n = s.Codes.size();
      return false;
    }));
    return n;
  }
  // Writes now.json, the report that list reads to tell who is connected. names must already be
  // quoted JSON strings separated by commas, so writeNow(t, "\"a.home.test\"") yields
  // {"at":"t","connected":["a.home.test"]}.
  void writeNow(const std::string& at, const std::string& names) {
    writeFile(stateDir + "/now.json", "{\"at\":\"" + at + "\",\"connected\":[" + names + "]}");
  }
};

TEST_F(CommandTest, CodeShowsTheCodeOnceBehindTheRelaysName) {
  auto r = relay({"code"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output must match, blank lines included. The code follows the relay's name and a
  // slash, and is four groups of four characters from the class, joined by hyphens.
  const std::regex shown(
      "A join code for one nodra of group default, usable for a day\\. On the nodra: "
      "Maintenance, Relay\\.\n\n    relay\\.home\\.test/([2346789A-HJKMNPQRTWXY]{4}-){3}"
      "[2346789A-HJKMNPQRTWXY]{4}\n\n");
  EXPECT_TRUE(std::regex_match(r.out, shown)) << r.out;
  // Each successful code command stores one code, so the count climbs 1, 2 and then stays at 2
  // after the refused one.
  EXPECT_EQ(codes(), 1u);

  ASSERT_TRUE(store.AddGroup("smith", "The Smiths"));
  // Words after the group name do not make the command fail. The group's title appears in
  // parentheses after its id.
  r = relay({"code", "smith", "extra", "words"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("A join code for one nodra of group smith (The Smiths), usable for a day."))
      << r.out;
  EXPECT_EQ(codes(), 2u);

  // An unknown group is refused before any code is stored, and the error names the command that
  // would make the group.
  expectFailure({"code", "jones"},
                "there is no group jones; make it with: nodra-relay group add jones");
  EXPECT_EQ(codes(), 2u);
}

TEST_F(CommandTest, ListWithoutNodras) {
  auto r = relay({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No nodra has joined. Make a join code with: nodra-relay code GROUP\n");
  ASSERT_TRUE(store.AddGroup("smith", ""));
  r = relay({"list", "smith"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "No nodra of group smith has joined. Make a join code with: nodra-relay code smith\n");
  // For list, the unknown-group error has no hint attached, unlike the one from code.
  expectFailure({"list", "jones"}, "there is no group jones");
}

TEST_F(CommandTest, ListShowsWhoIsConnectedWhileTheReportIsFresh) {
  // Seeds three nodras straight into the state. The table below expects rows sorted by name
  // whatever order they are stored in.
  ASSERT_TRUE(store.with([](State& s) -> Result<bool> {
    s.Groups = {Group{"smith", "", {}}};
    auto at = [](const char* t) { return Time::parseRFC3339(t).value(); };
    // Stored out of name order; c.home.test joined late on 5 Mar in its own zone.
    s.Nodras = {Nodra{std::string(64, 'c'), "c.home.test", true, at("2026-03-05T23:30:00-05:00"),
                      "smith", true},
                Nodra{std::string(64, 'a'), "a.home.test", true, at("2026-03-05T10:01:02Z"),
                      "default", false},
                Nodra{std::string(64, 'b'), "b.home.test", false, at("2025-12-31T23:59:59Z"),
                      "smith", false}};
    return true;
  }));

  // A report 100 seconds old is fresh. x.home.test is in the report but not in the state, so it
  // gets no row.
  writeNow(Time::now().utc().addSeconds(-100).rfc3339(), "\"a.home.test\",\"x.home.test\"");
  auto r = relay({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // JOINED keeps the join time's own zone: 23:30 at -05:00 on 5 Mar is 04:30 UTC on 6 Mar, yet the
  // row reads 5 Mar 2026. OUTSIDE reads on for a (third field true), off for b (both flags false),
  // and held for c, which has both flags true.
  EXPECT_EQ(r.out,
            "NAME         GROUP    JOINED       NOW        OUTSIDE\n"
            "a.home.test  default  5 Mar 2026   connected  on\n"
            "b.home.test  smith    31 Dec 2025  away       off\n"
            "c.home.test  smith    5 Mar 2026   away       held\n");

  // When freshness cannot be shown, every NOW cell is "?", the column shrinks to the header's
  // width, and a footnote says what the "?" means.
  const std::string unknown =
      "NAME         GROUP    JOINED       NOW  OUTSIDE\n"
      "a.home.test  default  5 Mar 2026   ?    on\n"
      "b.home.test  smith    31 Dec 2025  ?    off\n"
      "c.home.test  smith    5 Mar 2026   ?    held\n"
      "\n?: the relay has not said who is connected in the last two minutes. Is it running? "
      "systemctl status nodra-relay\n";
  // 300 seconds is past the two-minute window, so the output must equal the one for a missing
  // report, checked next.
  writeNow(Time::now().utc().addSeconds(-300).rfc3339(), "\"a.home.test\"");
  r = relay({"list"});
  EXPECT_EQ(r.out, unknown);
  ASSERT_EQ(::unlink((stateDir + "/now.json").c_str()), 0);
  r = relay({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, unknown);

  // Filtering by smith drops a.home.test, so the first row after the header starts with
  // b.home.test.
  r = relay({"list", "smith"});
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 11), "b.home.test");
}

// Calls listCmd in-process with an explicit current time, so that the two-minute edge can be
// tested to the nanosecond.
TEST_F(CommandTest, TheReportIsFreshForTwoMinutesExactly) {
  ASSERT_TRUE(store.with([](State& s) -> Result<bool> {
    s.Nodras = {Nodra{std::string(64, 'a'), "a.home.test", false, {}, "default", false}};
    return true;
  }));
  // The report time and the simulated now share this base, so only since changes between the two
  // cases.
  const Time at = Time::fromUnix(1772704800, 5);
  writeNow(at.rfc3339(), "\"a.home.test\"");
  // 120'000'000'000 ns is exactly two minutes and still reads connected, while one nanosecond more
  // reads "?". The bound is therefore inclusive.
  for (auto [since, shown] : {std::pair{int64_t{120'000'000'000}, "connected"},
                              std::pair{int64_t{120'000'000'001}, "?"}}) {
    std::string text;
    // Output hands text to a callback; gathering it into one string lets the test search the
    // rendered table.
    Output out([&](std::string_view t) { text += t; });
    ASSERT_TRUE(listCmd(store, "", out, at.addNanos(since)));
    // The two spaces on each side confine the match to a table cell rather than part of a name.
    EXPECT_NE(text.find(std::string("  ") + shown + "  "), std::string::npos) << text;
  }
}

TEST_F(CommandTest, GroupAddAndList) {
  auto r = relay({"group", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No group yet. Make one with: nodra-relay group add smith \"The Smiths\"\n");

  // The words after the id are joined with spaces to form the title, as group list later shows
  // "The Smiths".
  r = relay({"group", "add", "smith", "The", "Smiths"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Group smith is made. A join code for one of its nodras: nodra-relay code smith\n");
  // Group list below must show default with these three nodras and no title, and smith with its
  // two nodras and the one code made by NewCode.
  ASSERT_TRUE(store.with([](State& s) -> Result<bool> {
    // Without a group: the migration puts them in a default group it makes.
    for (char c : {'1', '2', '3'}) {
      s.Nodras.push_back(
          Nodra{std::string(64, c), std::string(1, c) + ".home.test", false, {}, "", false});
    }
    for (char c : {'4', '5'}) {
      s.Nodras.push_back(
          Nodra{std::string(64, c), std::string(1, c) + ".home.test", false, {}, "smith", false});
    }
    return true;
  }));
  ASSERT_TRUE(store.NewCode("smith"));

  r = relay({"group", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "GROUP    TITLE       NODRAS  CODES WAITING\n"
            "default              3       0\n"
            "smith    The Smiths  2       1\n");

  r = relay({"group", "add", "jones"});
  EXPECT_EQ(r.status, 0) << r.err;
  // jones is padded to the GROUP column's width of 9 (4 spaces), and its empty title fills the
  // TITLE column's width of 12. That gives the 16 spaces before its counts.
  EXPECT_NE(relay({"group", "list"}).out.find("\njones" + std::string(16, ' ') + "0       0\n"),
            std::string::npos);

  const std::string usage = "nodra-relay group add ID \"Title\", group list, or group remove ID";
  // An upper-case letter alone is enough to refuse a name.
  expectFailure({"group", "add", "Smith"},
                "\"Smith\": a group's name is lower-case letters, digits and hyphens, up to 32");
  expectFailure({"group", "add", "smith"}, "there is a group smith already");
  expectFailure({"group", "add"}, "which group? nodra-relay group add smith \"The Smiths\"");
  // A missing subcommand and a wrongly cased one get the same usage line, so subcommands are
  // matched case-sensitively.
  expectFailure({"group"}, usage);
  expectFailure({"group", "List"}, usage);
}

// Runs only as root. The state directory belongs to another user, and the files root creates in it
// must end up owned by that user.
TEST_F(CommandTest, AsRootTheFilesStayTheDirectoryOwnersAndLinksAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Any non-root uid serves; the test needs only that the directory's owner is not root.
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(stateDir.c_str(), kUser, kUser), 0);
  ASSERT_EQ(relay({"code"}).status, 0);
  for (const char* f : {"/state.json", "/state.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat((stateDir + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << f;
    EXPECT_EQ(st.st_gid, kUser) << f;
  }

  // The directory's owner plants a link where root writes next: the link
  // goes, and the write lands in a file of its own.
  const std::string victim = dir.file("victim");
  writeFile(victim, "precious\n");
  const std::string tmp = stateDir + "/state.json.tmp";
  // The temporary's path now holds a symlink that leads out of the state directory. The relay must
  // replace the link rather than write or chown through it.
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(relay({"code"}).status, 0);
  EXPECT_EQ(readFile(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  // victim still belongs to root, so no chown reached it through the link.
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat((stateDir + "/state.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kUser);
}

// Runs a writing transaction in a process of the user uid, as the service
// does; its exit status says whether it worked.
int transactAs(uid_t uid, const std::string& stateDir, const std::string& group) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and gid are dropped before uid, because a process that has given up root can no
    // longer change them. Exit 2 keeps a failed drop apart from a failed transaction, which exits
    // 1.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    // The child opens its own Store as the lowered user, so a lock or state file it cannot open or
    // write shows up as exit 1.
    Store owned{stateDir, nullptr};
    ::_exit(owned.AddGroup(group, "") ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal maps to 128 plus the signal number, so it never reads as success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whatever root runs, even a command that writes nothing or fails, the
// service's user can still open the lock and write the state afterwards.
TEST_F(CommandTest, AsRootNothingIsLeftThatLocksTheServiceOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;
  // Mode 0711 lets the service user pass through the temporary directory to its state directory
  // without being able to list it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(stateDir.c_str(), kUser, kUser), 0);
  const std::string lock = stateDir + "/state.lock";

  // Each round deletes the lock first, so the command itself must recreate it. The service user
  // must then be able to add group g0, g1 or g2.
  const std::vector<std::string> readOnly[] = {{"list"}, {"group", "list"}, {"code", "jones"}};
  int round = 0;
  for (const auto& words : readOnly) {
    SCOPED_TRACE(words.front());
    ::unlink(lock.c_str());  // a restored backup comes without it
    relay(words);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kUser);
    EXPECT_EQ(transactAs(kUser, stateDir, "g" + std::to_string(round++)), 0);
  }

  // A temporary that root left behind, as a write that failed half-way does.
  const std::string tmp = stateDir + "/state.json.tmp";
  writeFile(tmp, "{\"groups\": [");
  ASSERT_EQ(::chmod(tmp.c_str(), 0600), 0);
  // The root-owned 0600 temporary holding half a JSON document must not stop the service user's
  // write.
  EXPECT_EQ(transactAs(kUser, stateDir, "after-root"), 0);
  auto groups = store.Groups();
  ASSERT_TRUE(groups) << groups.error().message();
  // Four groups: g0, g1 and g2 from the rounds, plus after-root. None of the commands root ran
  // added a group.
  EXPECT_EQ(groups->size(), 4u);
}

// The file system calls of a real command, as strace sees them: the new
// state reaches stable storage before the rename makes it the file, and the
// rename itself is flushed with the directory. After a power loss state.json
// is the old state or the new one, never empty.
TEST_F(CommandTest, StateIsWrittenDurably) {
  // Probes strace on a trivial program first, so the test is skipped rather than failed where
  // tracing is not possible.
  if (runProgram("/usr/bin/strace", {"-o", "/dev/null", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const std::string log = dir.file("trace");
  // LeakSanitizer cannot work under ptrace.
  test::ProcessOptions noLeakCheck{.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}};
  auto r = runProgram("/usr/bin/strace",
                      {"-f", "-o", log, "-e", "trace=openat,fsync,rename,renameat,renameat2",
                       test::relayBinary(), "-f", conf, "code"},
                      noLeakCheck);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(readFile(log));
  // Captures the directory descriptor that openat is given and the descriptor it returns. Later
  // lines are matched by these numbers in strace's default output format.
  const std::regex openTmp(R"re(openat\((\d+), "state\.json\.tmp", .*O_CREAT.*\) = (\d+))re");
  std::smatch m;
  std::string dirFd, tmpFd;
  bool tmpSynced = false, renamed = false, dirSynced = false;
  // The flush of the temporary counts only if it comes before the rename. The directory flush
  // counts only after the rename, and only if it returned 0.
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, openTmp)) {
      dirFd = m[1];
      tmpFd = m[2];
    } else if (!tmpFd.empty() && line.find("fsync(" + tmpFd + ")") != std::string::npos) {
      // An fsync of the temporary seen after the rename clears the flag again, so the check at the
      // end also fails when the last flush of that descriptor came late.
      tmpSynced = !renamed;
    } else if (line.find("rename") != std::string::npos &&
               line.find("\"state.json.tmp\", " + dirFd + ", \"state.json\"") !=
                   std::string::npos) {
      EXPECT_TRUE(tmpSynced) << "renamed before the temporary was flushed";
      renamed = true;
    } else if (renamed && line.find("fsync(" + dirFd + ")") != std::string::npos &&
               line.ends_with("= 0")) {
      dirSynced = true;
    }
  }
  EXPECT_TRUE(renamed) << readFile(log);
  EXPECT_TRUE(tmpSynced);
  EXPECT_TRUE(dirSynced) << "the directory was not flushed after the rename";
}

// Real command processes, started together on one state directory.
pid_t startRelay(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's stdout and stderr go to /dev/null so that concurrent children do not mix output
    // into the test's.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string bin = test::relayBinary();
    // execv needs mutable char pointers, so the arguments are copied and their data() is passed.
    // Exit 127 marks a failed exec.
    std::vector<std::string> copy = args;
    std::vector<char*> argv{bin.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(CommandTest, ConcurrentCodeCommandsLoseNoUpdate) {
  std::vector<pid_t> pids;
  // Eight processes race on one state directory. Eight distinct hashes mean no process overwrote
  // another's code, and a single group means the default group was made only once.
  for (int i = 0; i < 8; i++) pids.push_back(startRelay({"-f", conf, "code"}));
  for (pid_t pid : pids) EXPECT_EQ(waitFor(pid), 0);
  ASSERT_TRUE(store.with([](State& s) -> Result<bool> {
    std::set<std::string> hashes;
    for (const auto& c : s.Codes) hashes.insert(c.Hash);
    EXPECT_EQ(hashes.size(), 8u);
    EXPECT_EQ(s.Groups.size(), 1u);
    return false;
  }));
}

TEST_F(CommandTest, ACommandWaitsForTheLock) {
  ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
  // The test takes the same exclusive flock the relay uses on state.lock, so the child must block
  // on it.
  int lock = ::open((stateDir + "/state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  pid_t pid = startRelay({"-f", conf, "code"});
  // After 1.5 s the child is still running (WNOHANG returns 0) and has not written state.json.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
  EXPECT_FALSE(test::fileExists(stateDir + "/state.json"));
  ::close(lock);
  EXPECT_EQ(waitFor(pid), 0);
  EXPECT_EQ(codes(), 1u);
}

// A writer killed at any step must leave state.json as a complete, decodable document that still
// lists all 1000 nodras.
TEST_F(CommandTest, AKilledWriterLeavesTheStateWhole) {
  // A large state keeps each writer busy long enough to be killed at any
  // step: reading, encoding, half way through writing state.json.tmp.
  constexpr size_t kNodras = 1000;
  ASSERT_TRUE(store.with([](State& s) -> Result<bool> {
    for (size_t i = 0; i < kNodras; i++) {
      s.Nodras.push_back(Nodra{
          fmt::format("{:064x}", i), fmt::format("n{}.home.test", i), false, {}, "default", false});
    }
    return true;
  }));
  // Times one uninterrupted run, so that the kill delays scale with how long a writer lives on
  // this machine.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(waitFor(startRelay({"-f", conf, "code"})), 0);
  const auto life = std::chrono::steady_clock::now() - start;

  // Kill moments spread over a writer's whole life and a little beyond.
  for (int round = 1; round <= 12; round++) {
    pid_t pid = startRelay({"-f", conf, "code"});
    // Waits round/10 of that lifetime, so rounds 1 to 12 kill at 10% up to 120% of it.
    std::this_thread::sleep_for(life * round / 10);
    ::kill(pid, SIGKILL);
    waitFor(pid);
    // Parses the file on disk directly rather than through Store, so whatever a killed writer left
    // is what gets checked.
    auto decoded = decodeState(readFile(stateDir + "/state.json"));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->Nodras.size(), kNodras);
  }
  // The next writer truncates what a killed one left half written.
  ASSERT_EQ(relay({"code"}).status, 0);
  EXPECT_TRUE(decodeState(readFile(stateDir + "/state.json")));
}

// The commands of a relay in a set work on the set's records in etcd, from
// any machine with its relay.conf; several at once lose nothing.
TEST(EtcdCommandTest, CommandsShareTheSetsRecordsAndSayWhenEtcdIsAway) {
  // With etcd and etcd_prefix set, the commands keep state in etcd under /set; the local state
  // directory gets no state.json, as checked below.
  auto etcd = test::Etcd::start();
  ASSERT_TRUE(etcd) << etcd.error().message();
  test::TempDir dir;
  const std::string endpoint = (*etcd)->endpoint(0);
  const std::string conf = test::writeConfig(
      dir, {"name = relay.home.test", "address = 192.0.2.1", "state_dir = " + dir.file("state"),
            "etcd = " + endpoint, "etcd_prefix = /set", "acme_directory = https://127.0.0.1:1/dir",
            "cloudflare_api = http://127.0.0.1:1/"});
  auto config = readConfig(conf);
  ASSERT_TRUE(config) << config.error().message();
  auto store = store::openStore(*config);
  // A non-null Etcd confirms that openStore chose etcd for this config.
  ASSERT_TRUE(store && store->Etcd);

  std::vector<pid_t> pids;
  // Six code and two group add processes run at once. Six distinct hashes and exactly default, g0
  // and g1 show that no update was lost.
  for (int i = 0; i < 6; i++) pids.push_back(startRelay({"-f", conf, "code"}));
  for (int i = 0; i < 2; i++) {
    pids.push_back(startRelay({"-f", conf, "group", "add", fmt::format("g{}", i)}));
  }
  for (pid_t pid : pids) EXPECT_EQ(waitFor(pid), 0);
  ASSERT_TRUE(store->read([](const State& s) {
    std::set<std::string> hashes, groups;
    for (const auto& c : s.Codes) hashes.insert(c.Hash);
    for (const auto& g : s.Groups) groups.insert(g.ID);
    EXPECT_EQ(hashes.size(), 6u);
    EXPECT_EQ(groups, (std::set<std::string>{"default", "g0", "g1"}));
  }));
  auto listed = runRelay({"-f", conf, "group", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("default"), std::string::npos) << listed.out;
  EXPECT_FALSE(test::fileExists(dir.file("state/state.json")));

  // Who is connected is what the members claim, whichever member it is; with
  // no member announced nobody can say.
  ASSERT_TRUE(store->with([](State& s) -> Result<bool> {
    for (const char* name : {"near.test", "far.test"}) {
      s.Nodras.push_back(
          Nodra{std::string(64, name[0]), name, false, Time::now(), "default", false});
    }
    return true;
  }));
  auto& client = store->Etcd->client();
  // Marks far.test as owned by member 0badf00d; near.test has no owner record.
  ASSERT_TRUE(client.Put(Context(), {.key = "/set/owners/far.test",
                                     .value = R"({"member":"0badf00d","fingerprint":"ff"})"}));
  struct Case {
    bool announced;
    const char* far;
    const char* near;
  };
  // With the member's record present, far.test reads connected and near.test away. With the record
  // deleted nobody can say, so both read "?".
  for (const Case& c : {Case{true, "connected", "away"}, Case{false, "?", "?"}}) {
    if (c.announced) {
      ASSERT_TRUE(client.Put(Context(), {.key = "/set/members/0badf00d", .value = "{}"}));
    } else {
      ASSERT_TRUE(client.Delete(Context(), {.key = "/set/members/0badf00d"}));
    }
    auto list = runRelay({"-f", conf, "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    for (auto [name, state] : {std::pair{"far.test", c.far}, std::pair{"near.test", c.near}}) {
      // Finds the row by name and looks for the state only within that line.
      const size_t row = list.out.find(name);
      ASSERT_NE(row, std::string::npos) << list.out;
      EXPECT_NE(list.out.substr(row, list.out.find('\n', row) - row).find(state), std::string::npos)
          << list.out;
    }
  }

  (*etcd)->stop(0);
  // With the only configured endpoint stopped, code fails with status 1 and an error that names
  // the endpoint.
  auto away = runRelay({"-f", conf, "code"});
  EXPECT_EQ(away.status, 1);
  EXPECT_EQ(away.out, "");
  EXPECT_TRUE(away.err.starts_with("nodra-relay: etcd does not answer at " + endpoint + ": "))
      << away.err;
}

}  // namespace
}  // namespace nodra
