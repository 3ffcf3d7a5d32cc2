/*
 * Serves the relay benchmarks: it spawns relay-server and nodra-peer as children with their
 * standard output on pipes, runs a loopback TCP backend whose accept thread serves each connection
 * by its current mode, and measures work by reading /proc/PID/stat of the relay and of the process
 * behind it before and after. Rig's constructor only writes the CA, the relay's certificate and
 * the state directory. startRelay must come before startPeer, which uses relayPort and joins
 * app.test through the store before running nodra-peer. The bulk and setup functions set the
 * backend's mode before they connect, because the accept thread reads it once per connection.
 */
#include "rig.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace nodra::bench {

using namespace std::chrono_literals;

// The command name in field 2 may hold spaces or parentheses, so parsing starts after the last
// ')'; skipping ") " makes fields[0] field 3.
Stat statOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(all.substr(all.rfind(')') + 2));
  std::vector<std::string> fields;
  std::string x;
  while (in >> x) fields.push_back(x);
  // Fields from the third on: utime is field 14, stime 15, rss 24.
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // utime and stime are in clock ticks: 250 ticks at 100 per second give 2.5 s.
  double ut = std::stod(fields[14 - 3]), st = std::stod(fields[15 - 3]);
  // rss counts pages: 1000 pages of 4096 bytes give 4000 KiB.
  double rss = std::stod(fields[24 - 3]) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
  return {(ut + st) / tick, rss};
}

Backend::Backend() {
  lfd = test::listenLocal(&port, 4096);
  th = std::thread([this] {
    while (!stop) {
      // A failed accept loops back to test stop; the destructor's shutdown of lfd is what ends a
      // blocked accept.
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The mode is loaded once per accepted connection, so changing it affects only connections
      // accepted later.
      switch (mode.load()) {
        // The connection stays open in idle, under mu, until closeIdle, which other threads call.
        case Mode::greet: {
          test::sendAll(fd, "x");
          std::lock_guard lock(mu);
          idle.push_back(fd);
          break;
        }
        // One detached thread per connection; received is the sum over all of them, and
        // bulkToNodra waits on it.
        case Mode::sink:
          std::thread([this, fd] {
            std::vector<char> buf(1 << 20);
            for (;;) {
              ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
              if (n <= 0) break;
              received += static_cast<uint64_t>(n);
            }
            ::close(fd);
          }).detach();
          break;
        // sourceBytes is read when the thread starts, so it must be set before the client
        // connects.
        case Mode::source:
          std::thread([this, fd] {
            std::vector<char> buf(1 << 20, 'd');
            uint64_t left = sourceBytes;
            while (left > 0) {
              ssize_t n =
                  ::send(fd, buf.data(), std::min<uint64_t>(left, buf.size()), MSG_NOSIGNAL);
              if (n <= 0) break;
              left -= static_cast<uint64_t>(n);
            }
            // Read what came (the client's ClientHello) before closing:
            // closing with unread bytes would reset the connection and
            // drop what is still under way.
            ::shutdown(fd, SHUT_WR);
            while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
            }
            ::close(fd);
          }).detach();
          break;
      }
    }
  });
}

Backend::~Backend() {
  // stop is set before the shutdown so the accept that fails afterwards ends the loop; the join
  // comes before closing lfd, so the thread never accepts on a closed descriptor.
  stop = true;
  ::shutdown(lfd, SHUT_RDWR);
  th.join();
  ::close(lfd);
  closeIdle();
}

void Backend::closeIdle() {
  std::lock_guard lock(mu);
  for (int fd : idle) ::close(fd);
  idle.clear();
}

int spawn(const std::string& program, const std::vector<std::string>& args, int* outFd,
          const SpawnOptions& opt) {
  // Everything the child needs is made before the fork: other threads of
  // this process may hold the allocator's lock when it happens.
  std::vector<std::string> env;
  // An entry of opt.env replaces the inherited variable of the same name, matched by its "NAME="
  // prefix, and is appended after the rest.
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view kv = *e;
    bool replaced = std::any_of(opt.env.begin(), opt.env.end(),
                                [&](const auto& o) { return kv.starts_with(o.first + "="); });
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : opt.env) env.push_back(k + "=" + v);
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int err = -1;
  if (!opt.errPath.empty()) {
    err = ::open(opt.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) return -1;
  }
  int p[2];
  // dup2 onto descriptor 1 clears close-on-exec on the copy, so the child keeps its standard
  // output while both pipe ends themselves close at exec.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  int pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    if (err >= 0) ::dup2(err, 2);
    if (opt.openFiles > 0) {
      rlimit lim{static_cast<rlim_t>(opt.openFiles), static_cast<rlim_t>(opt.openFiles)};
      // Exit status 126 tells a refused file limit apart from 127, a failed exec.
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(p[1]);
  if (err >= 0) ::close(err);
  *outFd = p[0];
  return pid;
}

// One byte per read, so nothing after the newline is taken from the pipe; at end of file or on
// error it returns what it has.
std::string readLineFd(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

namespace {

// A TCP connection to 127.0.0.1:port whose connect and reads give up after
// timeout.
int connectWithin(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // 2500 ms gives 2 s and 500000 µs.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  // Linux applies the send timeout to connect.
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Without a timeout it connects through connectLocal with no time limits. It succeeds only when
// one send takes the whole hello and one byte comes back from the backend through the hop.
int outsideConn(int relayPort, const std::string& hello, std::chrono::milliseconds timeout) {
  int fd = timeout > 0ms ? connectWithin(relayPort, timeout) : test::connectLocal(relayPort);
  if (fd < 0) return -1;
  char c;
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()) ||
      ::recv(fd, &c, 1, 0) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double firstByteMs(int relayPort, const std::string& hello, std::chrono::milliseconds timeout) {
  auto t0 = Clock::now();
  int fd = outsideConn(relayPort, hello, timeout);
  if (fd < 0) return -1;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(fd);
  return ms;
}

namespace {

// Both stats are read again now; 2.4 s of CPU over 2e9 bytes gives 1.2 CPU-s/GB.
Spent spentPerGB(const Hop& hop, Stat a, Stat pa, uint64_t bytes) {
  Stat b = statOf(hop.pid), pb = statOf(hop.behindPid);
  double gb = static_cast<double>(bytes) / 1e9;
  return {(b.cpu - a.cpu) / gb, (pb.cpu - pa.cpu) / gb};
}

}  // namespace

Spent bulkToNodra(const Hop& hop, Backend& backend, const std::string& hello, uint64_t bytes) {
  // The mode and counter are set before connecting, so the accept thread treats this connection as
  // a sink.
  backend.mode = Mode::sink;
  backend.received = 0;
  int fd = test::connectLocal(hop.port);
  test::sendAll(fd, hello);
  Stat a = statOf(hop.pid), pa = statOf(hop.behindPid);
  std::vector<char> buf(1 << 20, 'u');
  for (uint64_t sent = 0; sent < bytes;) {
    ssize_t n = ::send(fd, buf.data(), std::min<uint64_t>(buf.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  while (backend.received < bytes + hello.size()) std::this_thread::sleep_for(1ms);
  Spent s = spentPerGB(hop, a, pa, bytes);
  ::close(fd);
  return s;
}

Spent bulkToClient(const Hop& hop, Backend& backend, const std::string& hello, uint64_t bytes) {
  backend.mode = Mode::source;
  backend.sourceBytes = bytes;
  int fd = test::connectLocal(hop.port);
  // Here the stats are read before the hello, so the relay's handling of the ClientHello falls
  // inside the figure.
  Stat a = statOf(hop.pid), pa = statOf(hop.behindPid);
  test::sendAll(fd, hello);
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  while (got < bytes) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  // The figure divides by the bytes asked for, even when fewer came.
  Spent s = spentPerGB(hop, a, pa, bytes);
  ::close(fd);
  if (got < bytes) {
    std::fprintf(stderr, "bulk: only %llu bytes came\n", static_cast<unsigned long long>(got));
  }
  return s;
}

Spent setupRound(const Hop& hop, Backend& backend, const std::string& hello, int setups, int* ok) {
  backend.mode = Mode::greet;
  Stat a = statOf(hop.pid), pa = statOf(hop.behindPid);
  *ok = 0;
  for (int i = 0; i < setups; i++) {
    int fd = outsideConn(hop.port, hello);
    if (fd >= 0) {
      ++*ok;
      ::close(fd);
    }
    // At i = 99, 199 and so on, the greeted connections the backend holds are closed, so it keeps
    // at most 100 at a time.
    if (i % 100 == 99) backend.closeIdle();
  }
  Stat b = statOf(hop.pid), pb = statOf(hop.behindPid);
  if (*ok == 0) return {};
  // Seconds × 1000 per connection that got through: 0.5 s over 1000 gives 0.5 ms.
  return {(b.cpu - a.cpu) * 1000 / *ok, (pb.cpu - pa.cpu) * 1000 / *ok};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper middle: {1,2,3,4} gives 3. v must not be empty.
  return v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // ceil(q·n) − 1: with n = 200, q = 0.99 gives index 197 and q = 1 gives 199; with n = 5, q = 0.5
  // gives 2.
  auto i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

Rig::Rig() : stateDir_(dir_.file("state")), store_{stateDir_, nullptr} {
  test::KeyCert relayCert = ca_.issue("relay.test");
  ::mkdir(stateDir_.c_str(), 0700);
  test::writeFile(dir_.file("cert.pem"), relayCert.certPem);
  test::writeFile(dir_.file("key.pem"), relayCert.keyPem);
  test::writeFile(dir_.file("ca.pem"), ca_.certPem());
  // The hello names app.test, the name nodra-peer serves, so the relay routes it to the peer.
  hello = test::makeClientHello("app.test");
}

Rig::~Rig() {
  backend.closeIdle();
  if (peerPid > 0) {
    ::kill(peerPid, SIGKILL);
    ::waitpid(peerPid, nullptr, 0);
  }
  // A relay already reaped by relayRunning has a status and is neither signalled nor waited for
  // again.
  if (relayPid > 0 && relayStatus == -1) {
    ::kill(relayPid, SIGKILL);
    ::waitpid(relayPid, nullptr, 0);
  }
  for (int fd : {relayOut_, peerOut_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Rig::startRelay(const SpawnOptions& opt) {
  relayPid = spawn(RELAY_SERVER_PATH, {stateDir_, dir_.file("cert.pem"), dir_.file("key.pem")},
                   &relayOut_, opt);
  if (relayPid < 0) return false;
  // The first line that names the port (a wrapper such as a heap profiler
  // may print its own lines first).
  for (int i = 0; i < 20 && relayPort == 0; i++) {
    std::sscanf(readLineFd(relayOut_).c_str(), "port %d", &relayPort);
  }
  return relayPort != 0;
}

bool Rig::startPeer(std::chrono::seconds timeout) {
  std::string relayAddr = "127.0.0.1:" + std::to_string(relayPort);
  std::vector<std::string> common = {"--dir",   dir_.file("peer"),  "--relay",
                                     relayAddr, "--relay-name",     "relay.test",
                                     "--ca",    dir_.file("ca.pem")};
  // A fresh code from the store; join must finish with status 0 before the peer runs.
  auto code = store_.NewCode("");
  if (!code) return false;
  auto joinArgs = common;
  joinArgs.insert(joinArgs.end(), {"join", *code, "app.test"});
  auto joined = test::runProgram(NODRA_PEER_PATH, joinArgs);
  if (joined.status != 0) {
    std::fprintf(stderr, "nodra-peer join: status %d: %s%s\n", joined.status, joined.out.c_str(),
                 joined.err.c_str());
    return false;
  }
  auto runArgs = common;
  runArgs.insert(runArgs.end(),
                 {"run", "app.test", "127.0.0.1:" + std::to_string(backend.port), "--outside"});
  peerPid = spawn(NODRA_PEER_PATH, runArgs, &peerOut_);
  // Up once an outside connection gets through its control session.
  for (auto until = Clock::now() + timeout; Clock::now() < until;) {
    int fd = outsideConn(relayPort, hello, 2s);
    if (fd >= 0) {
      ::close(fd);
      // The probe's greeted connection is closed at the backend so it does not count in later
      // figures.
      backend.closeIdle();
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool Rig::relayRunning() {
  if (relayStatus != -1) return false;
  int status = 0;
  // WNOHANG: any return other than relayPid means it still runs; once reaped, its status is kept
  // so it is never waited for twice.
  if (::waitpid(relayPid, &status, WNOHANG) != relayPid) return true;
  relayStatus = status;
  return false;
}

}  // namespace nodra::bench
