/*
 * Tests the sandbox in four groups: mapping permission letters to Landlock access bits for each
 * kernel ABI, path confinement through Unveil and then UnveilBlock, capability dropping with
 * DropTo, and the text that Applied reports. Confinement cannot be undone, so each case that
 * applies it runs inside inChild, and the child returns its observations as one string for a
 * single comparison. Worker threads are created before the block to check that every thread is
 * reached, not only the caller. The SandboxService cases run the separate probe program with a
 * chosen environment and compare its standard error and standard output.
 */
#include "sandbox/sandbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <bit>
#include <thread>

#include "helpers.h"
#include "sandbox/internal.h"
#include "support.h"
#include "util/log.h"

namespace nodra::sandbox {
namespace {

using test::taskStatuses;
using test::tryOpen;
using test::Workers;

// Confinement cannot be undone, so each case runs in a forked child; the
// child describes what it saw as text, which the test compares.
std::string inChild(const std::function<std::string()>& body) {
  // The child writes its text into the pipe. The parent reads until end of file, which arrives
  // only after the child exits and both write ends are closed.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  // Only the child runs body, so any confinement it applies never touches the test process.
  // Exceptions become text instead of killing the child, and _exit skips the parent's exit
  // handlers.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("child threw: ") + e.what();
    }
    writeAll(fds[1], out);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // If the child did not exit normally, for example because it was killed by a signal, its raw
  // status is appended so the mismatch shows it.
  if (!WIFEXITED(status)) out += fmt::format("[child died with status {:#x}]", status);
  return out;
}

// Turns a result into "ok" or its error message, so each outcome fits into the expected text.
std::string result(const Result<>& r) { return r ? "ok" : r.error().message(); }

// The number of permitted capabilities the calling process holds; children start
// with the same.
int heldCapabilities() {
  // Reads the hex mask after "CapPrm:" (seven characters) and counts its set bits. For example,
  // 0000000000000400 gives 1. Returns -1 if no such line is found.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapPrm:", 0) == 0)
      return std::popcount(std::stoull(line.substr(7), nullptr, 16));
  }
  return -1;
}

// With a null attribute, size 0 and the version flag, landlock_create_ruleset returns the kernel's
// highest Landlock ABI, or -1 if the kernel has none.
int kernelAbi() { return static_cast<int>(::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U)); }

// Returns n copies of line, each followed by a newline; zero or negative n gives an empty string.
std::string repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += line + "\n";
  return out;
}

// Each case masks the bits for the letters with what the ABI handles. For example, rwc on a
// directory keeps 0x17b0 of its extra bits at ABI 1 and 0x37b0 at ABI 2, because the handled mask
// grows from 0x1fff to 0x3fff. "rr?W " gives the same result as "r", so unknown letters and
// repeats add nothing.
TEST(SandboxRights, LettersMaskedByAbiVersion) {
  struct Case {
    const char* perms;
    bool isDir;
    int abi;
    uint64_t want;
  };
  const Case cases[] = {
      // ABI 1 knows neither refer nor truncate: c loses refer, w is write only.
      {"rwc", true, 1, kReadFile | kReadDir | kWriteFile | 0x17b0},
      {"w", false, 1, kWriteFile},
      {"rwc", true, 2, kReadFile | kReadDir | kWriteFile | 0x37b0},
      {"w", true, 3, 0x4002},
      {"rwc", true, 7, 0x77be},
      {"r", false, 7, kReadFile},
      {"r", true, 7, 0xc},
      {"x", false, 4, kExecute},
      // On a file c still asks for directory rights; the kernel refuses them.
      {"c", false, 5, 0x37b0},
      {"rr?W ", true, 7, 0xc},
      {"", true, 7, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permsToAccess(c.perms, c.isDir) & handledAccess(c.abi), c.want)
        << c.perms << (c.isDir ? " dir" : " file") << " abi " << c.abi;
  }
  // ABIs 3 and 4 share a mask, and 5, 7 and 9 share one, so any version above 5 is treated like 5.
  const std::pair<int, uint64_t> handled[] = {{1, 0x1fff}, {2, 0x3fff}, {3, 0x7fff}, {4, 0x7fff},
                                              {5, 0xffff}, {7, 0xffff}, {9, 0xffff}};
  for (auto [abi, mask] : handled) EXPECT_EQ(handledAccess(abi), mask) << "abi " << abi;
  // No letter grants making device nodes or device ioctls.
  EXPECT_EQ(permsToAccess("rwxc", true) & (kMakeChar | kMakeBlock | kIoctlDev), 0u);
}

TEST(SandboxBlock, ConfinesEveryThreadToTheRegisteredPaths) {
  test::TempDir tmp;
  std::string state = tmp.file("var/state");  // missing: c makes it
  std::string outside = tmp.file("outside.txt");
  test::writeFile(outside, "secret");
  std::string out = inChild([&] {
    ::umask(022);  // the made directory's mode below is then exactly the one asked for
    // These three threads exist before the block, so they are reached only if confinement is
    // applied to every thread and not just the caller.
    Workers before(3);
    std::string o;
    o += "unveil: " + result(Unveil(state, "rwc")) + "\n";
    // A missing path is accepted without error, and because it has no c it is not created.
    o += "unveil missing: " + result(Unveil(tmp.file("absent"), "r")) + "\n";
    (void)Unveil("/proc/self", "r");  // for the status files below
    o += "block: " + result(UnveilBlock()) + "\n";
    struct stat st {};
    ::stat(state.c_str(), &st);
    o += fmt::format("state made: {:o}\n", st.st_mode & 07777);
    o += "absent made: " + std::string(test::fileExists(tmp.file("absent")) ? "yes" : "no") + "\n";
    o += "main outside: " + tryOpen(outside, O_RDONLY) + "\n";
    o += "main write state: " + tryOpen(state + "/f.tmp", O_WRONLY | O_CREAT) + "\n";
    o += "main mkdir state: " +
         std::string(::mkdir((state + "/d").c_str(), 0700) == 0 ? "ok" : "failed") + "\n";
    // Each worker returns one line, so every runOnEach call adds three lines.
    o += before.runOnEach([&] { return "worker outside: " + tryOpen(outside, O_RDONLY); });
    o += before.runOnEach([&] { return "worker state: " + tryOpen(state + "/f.tmp", O_RDWR); });
    // A thread started after the block inherits the confinement from its creator.
    Workers after(1);
    o += after.runOnEach([&] { return "later outside: " + tryOpen(outside, O_RDONLY); });
    // Keeps only the "NoNewPrivs=" part, once for each of the five threads: main, three from
    // before and one from after.
    for (const auto& t : taskStatuses()) o += t.substr(0, t.find(' ')) + "\n";
    // Once the block is applied, both a second block and any new Unveil are refused.
    o += "again: " + result(UnveilBlock()) + "\n";
    o += "unveil after: " + result(Unveil(outside, "r")) + "\n";
    return o;
  });
  EXPECT_EQ(out,
            "unveil: ok\n"
            "unveil missing: ok\n"
            "block: ok\n"
            "state made: 750\n"
            "absent made: no\n"
            "main outside: permission denied\n"
            "main write state: ok\n"
            "main mkdir state: ok\n" +
                repeat("worker outside: permission denied", 3) + repeat("worker state: ok", 3) +
                "later outside: permission denied\n" + repeat("NoNewPrivs=1", 5) +
                "again: the sandbox is already applied\n"
                "unveil after: the sandbox is already applied\n");
}

// A "c" rule on a plain file makes landlock_add_rule fail. The expectation shows the failure is
// all-or-nothing: the outside file stays readable and none of the three threads gets no_new_privs.
TEST(SandboxBlock, RefusedRuleAppliesNothing) {
  test::TempDir tmp;
  std::string file = tmp.file("plain");
  test::writeFile(file, "x");
  std::string outside = tmp.file("outside.txt");
  test::writeFile(outside, "secret");
  std::string out = inChild([&] {
    Workers workers(2);
    std::string o;
    (void)Unveil(tmp.file("state"), "rwc");
    (void)Unveil(file, "c");
    o += "block: " + result(UnveilBlock()) + "\n";
    o += "outside: " + tryOpen(outside, O_RDONLY) + "\n";
    for (const auto& t : taskStatuses()) o += t.substr(0, t.find(' ')) + "\n";
    o += Applied() + "\n";
    return o;
  });
  EXPECT_EQ(out, "block: landlock_add_rule " + file + ": invalid argument\n" + "outside: ok\n" +
                     repeat("NoNewPrivs=0", 3) +
                     fmt::format("not confined; no_new_privs on 0 of 3 threads, {} capabilities\n",
                                 heldCapabilities()));
}

// Makes this thread, and threads it starts, see a kernel without Landlock.
bool hideLandlock() {
  // Loads the syscall number. On landlock_create_ruleset it falls through to the ENOSYS return; on
  // anything else it jumps one instruction to allow. The filter covers the calling thread and
  // threads it starts later, which is why the workers are made afterwards.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

TEST(SandboxBlock, WithoutLandlockOnlyNoNewPrivs) {
  test::TempDir tmp;
  std::string outside = tmp.file("outside.txt");
  test::writeFile(outside, "secret");
  std::string out = inChild([&] {
    // Returns the prctl error as the child's text, so the comparison shows why the filter could
    // not be installed.
    if (!hideLandlock()) return "seccomp: " + Error::sysText(errno);
    Workers workers(2);
    (void)Unveil(tmp.file("state"), "rwc");
    // Without Landlock the block still succeeds, but it only sets no_new_privs, so the outside
    // file stays readable.
    std::string o = "block: " + result(UnveilBlock()) + "\n";
    o += "outside: " + tryOpen(outside, O_RDONLY) + "\n";
    return o + Applied();
  });
  EXPECT_EQ(out, fmt::format("block: ok\noutside: ok\nno landlock in this kernel, so no paths are "
                             "confined; no_new_privs on 3 of 3 threads, {} capabilities",
                             heldCapabilities()));
}

// A thread started outside libpsx makes the block refuse everything rather than confine only some
// threads. The expected "outside: ok" shows that nothing was applied.
TEST(SandboxBlock, ThreadOutOfReachStopsTheBlock) {
  test::TempDir tmp;
  std::string outside = tmp.file("outside.txt");
  test::writeFile(outside, "secret");
  std::string out = inChild([&] {
    // std::thread starts its threads inside libstdc++, past libpsx's wrapper.
    int release[2];
    // The hidden thread blocks in read until the write end is closed after the checks, so it is
    // still alive when the block runs.
    if (::pipe(release) != 0) return std::string("no pipe");
    std::thread hidden([&] {
      char c;
      (void)::read(release[0], &c, 1);
    });
    (void)Unveil(tmp.path(), "r");
    std::string o = "block: " + result(UnveilBlock()) + "\n";
    o += "outside: " + tryOpen(outside, O_RDONLY) + "\n";
    ::close(release[1]);
    hidden.join();
    return o;
  });
  EXPECT_EQ(out,
            "block: some threads of this process were not started through libpsx and are out "
            "of reach of its all-threads calls, so the sandbox cannot be applied to every "
            "thread; it was not applied at all\n"
            "outside: ok\n");
}

// Expects only the CAP_NET_BIND_SERVICE bit (1 << 10, hex 400) to remain on all three threads. The
// -1 entry leaves the result ok and keeps nothing else. Dropping to empty, even a second time,
// also returns ok.
TEST(SandboxCapabilities, DropToReachesEveryThread) {
  std::string out = inChild([] {
    Workers workers(2);
    std::string o;
    const int keep[] = {CAP_NET_BIND_SERVICE, -1};
    o += "keep: " + result(DropTo(keep)) + "\n";
    // Keeps the text after the first space, which is the CapPrm field.
    for (const auto& t : taskStatuses()) o += t.substr(t.find(' ') + 1) + "\n";
    o += "empty: " + result(DropTo({})) + "\n";
    for (const auto& t : taskStatuses()) o += t.substr(t.find(' ') + 1) + "\n";
    o += "again: " + result(DropTo({})) + "\n";
    return o;
  });
  EXPECT_EQ(out, "keep: ok\n" + repeat("CapPrm=0000000000000400", 3) + "empty: ok\n" +
                     repeat("CapPrm=0000000000000000", 3) + "again: ok\n");
}

// Capability 32 is refused before anything changes, so the held count stays equal to the parent's,
// which the child started with.
TEST(SandboxCapabilities, NumberOutsideTheFirstWordChangesNothing) {
  std::string out = inChild([] {
    std::string o;
    const int keep[] = {1, 32};
    o += result(DropTo(keep)) + "\n";
    o += fmt::format("{}\n", heldCapabilities());
    return o;
  });
  EXPECT_EQ(out, fmt::format("capability 32 is outside the first word\n{}\n", heldCapabilities()));
}

// The missing path is still counted among the three paths. The four threads are main plus the
// three workers.
TEST(SandboxReport, CountsEveryThreadAfterTheBlock) {
  test::TempDir tmp;
  std::string out = inChild([&] {
    Workers workers(3);
    (void)Unveil(tmp.path(), "rwc");
    (void)Unveil(tmp.file("absent"), "r");  // passed over, still counted
    (void)Unveil("/proc/self", "r");
    std::string o = "block: " + result(UnveilBlock()) + "\n";
    o += "drop: " + result(DropTo({})) + "\n";
    return o + Applied();
  });
  EXPECT_EQ(out,
            fmt::format("block: ok\ndrop: ok\nlandlock abi {}, 3 paths, no_new_privs on 4 of 4 "
                        "threads, 0 capabilities",
                        kernelAbi()));
}

// /proc/self is not registered here, so after the block Applied cannot read the status files and
// reports that it cannot confirm.
TEST(SandboxReport, UnreadableProcAfterTheBlock) {
  test::TempDir tmp;
  std::string out = inChild([&] {
    (void)Unveil(tmp.path(), "rwc");
    (void)UnveilBlock();
    return Applied();
  });
  EXPECT_EQ(out, "applied, but /proc is not readable so it cannot be confirmed here");
}

TEST(SandboxReport, ThreadsWithDifferentCapabilities) {
  std::string out = inChild([] {
    Workers one(1);
    // A plain capset changes the calling thread only.
    std::string dropped = one.runOnEach([] {
      // A version 3 header with pid 0 targets the calling thread. Two zeroed data words mean empty
      // effective, permitted and inheritable sets.
      __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct d[2] = {};
      return ::syscall(SYS_capset, &h, d) == 0 ? std::string("dropped") : Error::sysText(errno);
    });
    return dropped + Applied();
  });
  // The report gives the lowest and highest capability counts across the two threads and flags
  // that they differ.
  EXPECT_EQ(out, fmt::format("dropped\nnot confined; no_new_privs on 0 of 2 threads, 0 to {} "
                             "capabilities (threads differ!)",
                             heldCapabilities()));
}

}  // namespace
}  // namespace nodra::sandbox

namespace nodra::sandbox {
namespace {

// The service's sequence runs in a fresh process, which also reads
// NODRA_SANDBOX_CONFINED at its start.
struct Probe {
  // Inherited variables listed in unsetEnv are removed unless the caller supplies them in env, in
  // which case std::erase keeps the caller's value. The probe receives the state directory, the
  // outside file and an optional URL.
  test::ProcessResult run(std::map<std::string, std::string> env = {},
                          const std::string& url = "") {
    test::writeFile(outside, "secret");
    // The "zone: +0530" line in the expected output shows that the zone was loaded before
    // confinement, even though its file becomes unreadable.
    env.emplace("TZ", "Asia/Kolkata");  // a zone file that becomes unreadable
    test::ProcessOptions opts;
    opts.env = env;
    opts.unsetEnv = {"NODRA_SANDBOX_CONFINED", "SSL_CERT_FILE", "SSL_CERT_DIR"};
    for (const auto& [k, v] : env) std::erase(opts.unsetEnv, k);
    std::vector<std::string> args = {state, outside};
    if (!url.empty()) args.push_back(url);
    return test::runProgram(SANDBOX_PROBE, args, opts);
  }
  // The state directory and the system paths that exist here.
  int paths() const {
    // Starts at 1 for the state directory and adds each listed system path that exists on this
    // machine. This is the path count the report is expected to show.
    int n = 1;
    for (const char* p : {"/etc/ssl", "/usr/share/ca-certificates", "/etc/resolv.conf",
                          "/etc/hosts", "/etc/nsswitch.conf", "/proc/self"}) {
      struct stat st;
      if (::stat(p, &st) == 0) n++;
    }
    return n;
  }
  // The probe runs main plus its two workers, hence three threads.
  std::string report(int withNoNewPrivs) const {
    return fmt::format(
        "sandbox: landlock abi {}, {} paths, no_new_privs on {} of 3 threads, 0 capabilities\n",
        kernelAbi(), paths(), withNoNewPrivs);
  }

  test::TempDir tmp;
  // Uses tmp, so tmp must stay declared before state and outside, because members are initialised
  // in declaration order.
  std::string state = [this] {
    std::string s = tmp.file("state");
    ::mkdir(s.c_str(), 0700);
    return s;
  }();
  std::string outside = tmp.file("relay.conf");
};

constexpr const char* kConfined = "outside: permission denied\nstate: ok\nhosts: ok\nzone: +0530\n";

TEST(SandboxService, ConfinesAndReports) {
  // None of these values (empty, "true", "0" or " 1" with a leading space) counts as confined by
  // the starter, so each run applies the full sandbox.
  for (const char* value : {"", "true", "0", " 1"}) {
    Probe p;
    auto r = value[0] ? p.run({{"NODRA_SANDBOX_CONFINED", value}}) : p.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, p.report(3)) << "NODRA_SANDBOX_CONFINED=" << value;
    EXPECT_EQ(r.out, kConfined) << "NODRA_SANDBOX_CONFINED=" << value;
  }
}

// With exactly "1" the probe only drops capabilities: no_new_privs is on 0 of 3 threads and the
// outside file stays readable.
TEST(SandboxService, ConfinedByWhoeverStartedIt) {
  Probe p;
  auto r = p.run({{"NODRA_SANDBOX_CONFINED", "1"}});
  EXPECT_EQ(r.status, 0);
  // Capabilities still go; no Landlock or no_new_privs is added.
  EXPECT_EQ(r.err, p.report(0));
  EXPECT_EQ(r.out, "outside: ok\nstate: ok\nhosts: ok\nzone: +0530\n");
}

// A missing certificate file produces one warning line before the report, and the exit status is
// still 0.
TEST(SandboxService, UnloadableRootsAreAWarningOnly) {
  Probe p;
  auto r = p.run({{"SSL_CERT_FILE", p.tmp.file("missing.pem")}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "WARNING: the system's certificates: open " + p.tmp.file("missing.pem") +
                       ": no such file or directory\n" + p.report(3));
  EXPECT_EQ(r.out, kConfined);
}

// openssl s_server on a loopback port, with a certificate from a CA made in dir.
class TlsServer {
 public:
  explicit TlsServer(const test::TempDir& dir) : ca_(dir.file("ca.pem")) {
    auto openssl = [](std::vector<std::string> args) {
      auto r = test::runProgram("/usr/bin/openssl", args);
      if (r.status != 0) throw std::runtime_error("openssl: " + r.err);
    };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                         "-nodes"};
    // Inserts the P-256 key options right after the subcommand, which is at index 1.
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin() + 1, ec.begin(), ec.end());
      return args;
    };
    openssl(with({"req", "-x509", "-keyout", dir.file("ca.key"), "-out", ca_, "-subj",
                  "/CN=sandbox test CA", "-days", "1"}));
    openssl(with({"req", "-keyout", dir.file("srv.key"), "-out", dir.file("srv.csr"), "-subj",
                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
    openssl({"x509", "-req", "-in", dir.file("srv.csr"), "-CA", ca_, "-CAkey", dir.file("ca.key"),
             "-CAcreateserial", "-copy_extensions", "copy", "-days", "1", "-out",
             dir.file("srv.pem")});

    // Binding with port 0 lets the kernel choose a free loopback port, and getsockname reads which
    // one. The socket is then closed so s_server can bind the same port.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::close(s);

    std::string accept = fmt::format("127.0.0.1:{}", port_);
    std::string cert = dir.file("srv.pem"), key = dir.file("srv.key");
    pid_ = ::fork();
    // The server's standard streams go to /dev/null, and exit code 127 marks a failed exec.
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      ::execl("/usr/bin/openssl", "openssl", "s_server", "-quiet", "-www", "-accept",
              accept.c_str(), "-cert", cert.c_str(), "-key", key.c_str(), nullptr);
      ::_exit(127);
    }
    // Polls up to 200 times at 50 ms, about ten seconds in all, until a connection succeeds.
    for (int i = 0; i < 200; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      bool up = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(c);
      if (up) break;
      ::usleep(50'000);
    }
  }
  // Stops the server and reaps it, so no process outlives the test.
  ~TlsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/", port_); }
  const std::string& ca() const { return ca_; }

 private:
  std::string ca_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The CA file is unreadable after confinement, yet the HTTPS request returns 200. This shows the
// roots were loaded before the block.
TEST(SandboxService, RootsStayUsableOnceTheirFileIsNot) {
  Probe p;
  TlsServer server(p.tmp);  // the CA file lies outside every registered path
  auto r = p.run({{"SSL_CERT_FILE", server.ca()}}, server.url());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, p.report(3));
  EXPECT_EQ(r.out, std::string(kConfined) + "https: 200\n");
}

}  // namespace
}  // namespace nodra::sandbox
