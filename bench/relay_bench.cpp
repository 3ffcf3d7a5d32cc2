// Measures what the relay process spends, from /proc/PID/stat, while an
// outside client, nodra-peer and a backend on this machine drive it:
//   bulk     CPU seconds per GB through one spliced connection, each way
//   setup    CPU milliseconds per outside connection (peek, Open, the data
//            connection's mutual TLS handshake, splice)
//   latency  time to first byte through the relay minus directly (median)
//   memory   resident KiB per idle control session and per idle spliced pair
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "relay/server.h"
#include "store/store.h"
#include "testtls.h"

using namespace nodra;
using namespace nodra::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Stat {
  double cpu;   // user + system seconds
  double rssKiB;
};

Stat statOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(all.substr(all.rfind(')') + 2));
  std::vector<std::string> fields;
  std::string x;
  while (in >> x) fields.push_back(x);
  // Fields from the third on: utime is field 14, stime 15, rss 24.
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double ut = std::stod(fields[14 - 3]), st = std::stod(fields[15 - 3]);
  double rss = std::stod(fields[24 - 3]) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
  return {(ut + st) / tick, rss};
}

// A plain TCP backend. Each connection is served by the current mode.
enum class Mode { sink, source, greet };
struct Backend {
  int lfd = -1, port = 0;
  std::atomic<Mode> mode{Mode::greet};
  std::atomic<uint64_t> sourceBytes{0};
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread th;
  std::vector<int> idle;
  std::mutex mu;

  Backend() {
    lfd = listenLocal(&port, 4096);
    th = std::thread([this] {
      while (!stop) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        switch (mode.load()) {
          case Mode::greet: {
            sendAll(fd, "x");
            std::lock_guard lock(mu);
            idle.push_back(fd);
            break;
          }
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
          case Mode::source:
            std::thread([this, fd] {
              std::vector<char> buf(1 << 20, 'd');
              uint64_t left = sourceBytes;
              while (left > 0) {
                ssize_t n = ::send(fd, buf.data(), std::min<uint64_t>(left, buf.size()), MSG_NOSIGNAL);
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
  void closeIdle() {
    std::lock_guard lock(mu);
    for (int fd : idle) ::close(fd);
    idle.clear();
  }
};

int spawn(const std::string& program, const std::vector<std::string>& args, int* outFd) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  int pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  *outFd = p[0];
  return pid;
}

std::string readLineFd(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

// An outside connection for app.test that has its first byte from the backend.
int outsideConn(int relayPort, const std::string& hello) {
  int fd = connectLocal(relayPort);
  if (fd < 0) return -1;
  sendAll(fd, hello);
  char c;
  if (::recv(fd, &c, 1, 0) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double gb = 1;
  int setups = 1000, rounds = 5, sessions = 2000, pairs = 500, samples = 200;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    double v = std::atof(argv[i + 1]);
    if (k == "--only") only = argv[i + 1];
    if (k == "--gb") gb = v;
    if (k == "--setups") setups = static_cast<int>(v);
    if (k == "--rounds") rounds = std::max(1, static_cast<int>(v));
    if (k == "--sessions") sessions = static_cast<int>(v);
    if (k == "--pairs") pairs = static_cast<int>(v);
  }
  relay::raiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);

  TempDir dir;
  TestCA ca;
  KeyCert relayCert = ca.issue("relay.test");
  std::string stateDir = dir.file("state");
  ::mkdir(stateDir.c_str(), 0700);
  writeFile(dir.file("cert.pem"), relayCert.certPem);
  writeFile(dir.file("key.pem"), relayCert.keyPem);
  writeFile(dir.file("ca.pem"), ca.certPem());

  // The identities of the idle control sessions, joined in one transaction;
  // only when memory is measured, since every check of a session reads the
  // whole state and a large one would add to the other figures.
  auto want = [&](const char* part) { return only.empty() || only == part; };
  if (!want("memory")) sessions = 0;
  std::vector<KeyCert> ids;
  for (int i = 0; i < sessions; i++) ids.push_back(selfSigned());
  Store store{stateDir, nullptr};
  auto joined = store.with([&](State& st) -> Result<bool> {
    for (int i = 0; i < sessions; i++) {
      st.Nodras.push_back(Nodra{ids[static_cast<size_t>(i)].fingerprint,
                                "idle" + std::to_string(i) + ".test", false, Time::now().utc(),
                                "default", false});
    }
    return true;
  });
  if (!joined) {
    std::fprintf(stderr, "%s\n", joined.error().message().c_str());
    return 1;
  }

  ::setenv("RELAY_QUIET", "1", 1);
  int relayOut = -1;
  int relayPid = spawn(RELAY_SERVER_PATH, {stateDir, dir.file("cert.pem"), dir.file("key.pem")}, &relayOut);
  // The first line that names the port (a wrapper such as a heap profiler
  // may print its own lines first).
  int relayPort = 0;
  for (int i = 0; i < 20 && relayPort == 0; i++) {
    std::sscanf(readLineFd(relayOut).c_str(), "port %d", &relayPort);
  }
  if (relayPort == 0) return 1;

  Backend backend;
  std::string relayAddr = "127.0.0.1:" + std::to_string(relayPort);
  std::string peerDir = dir.file("peer");
  std::vector<std::string> common = {"--dir", peerDir, "--relay", relayAddr, "--relay-name", "relay.test",
                                     "--ca", dir.file("ca.pem")};
  auto code = store.NewCode("");
  auto joinArgs = common;
  joinArgs.insert(joinArgs.end(), {"join", *code, "app.test"});
  if (runProgram(NODRA_PEER_PATH, joinArgs).status != 0) return 1;
  auto runArgs = common;
  runArgs.insert(runArgs.end(), {"run", "app.test", "127.0.0.1:" + std::to_string(backend.port), "--outside"});
  int peerOut = -1;
  int peerPid = spawn(NODRA_PEER_PATH, runArgs, &peerOut);
  std::string hello = makeClientHello("app.test");
  // Wait for the control session: an outside connection gets through.
  for (int i = 0; i < 100; i++) {
    int fd = outsideConn(relayPort, hello);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  backend.closeIdle();

  std::fprintf(stderr, "relay pid %d\n", relayPid);
  // Bulk, each way, in rounds of which the median is the figure.
  auto bytes = static_cast<uint64_t>(gb * 1e9);
  auto toNodra = [&](double* peerCost) {
    backend.mode = Mode::sink;
    backend.received = 0;
    int fd = connectLocal(relayPort);
    sendAll(fd, hello);
    Stat a = statOf(relayPid), pa = statOf(peerPid);
    std::vector<char> buf(1 << 20, 'u');
    for (uint64_t sent = 0; sent < bytes;) {
      ssize_t n = ::send(fd, buf.data(), std::min<uint64_t>(buf.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    while (backend.received < bytes + hello.size()) std::this_thread::sleep_for(1ms);
    Stat b = statOf(relayPid), pb = statOf(peerPid);
    ::close(fd);
    *peerCost = (pb.cpu - pa.cpu) / gb;
    return (b.cpu - a.cpu) / gb;
  };
  auto toClient = [&](double* peerCost) {
    backend.mode = Mode::source;
    backend.sourceBytes = bytes;
    int fd = connectLocal(relayPort);
    Stat a = statOf(relayPid), pa = statOf(peerPid);
    sendAll(fd, hello);
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    while (got < bytes) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    Stat b = statOf(relayPid), pb = statOf(peerPid);
    ::close(fd);
    if (got < bytes) std::fprintf(stderr, "bulk: only %llu bytes came\n", static_cast<unsigned long long>(got));
    *peerCost = (pb.cpu - pa.cpu) / gb;
    return (b.cpu - a.cpu) / gb;
  };
  if (want("bulk")) {
    for (auto [name, run] : {std::pair<const char*, std::function<double(double*)>>{"client->nodra", toNodra},
                             {"nodra->client", toClient}}) {
      std::vector<double> relayCost, peerCost;
      for (int round = 0; round < 3; round++) {
        double peer = 0;
        relayCost.push_back(run(&peer));
        peerCost.push_back(peer);
      }
      std::sort(relayCost.begin(), relayCost.end());
      std::printf("bulk %s: %.3f CPU-s/GB, median of 3 rounds (%.3f - %.3f; nodra-peer %.3f)\n", name,
                  median(relayCost), relayCost.front(), relayCost.back(), median(peerCost));
    }
  }

  // Setup cost and latency.
  backend.mode = Mode::greet;
  // Several rounds, of which the median is the figure: how the processes
  // happen to share the two cores moves a single round by 10 to 20 %.
  if (want("setup")) {
    std::this_thread::sleep_for(200ms);
    std::vector<double> perConn;
    int ok = 0;
    for (int round = 0; round < rounds; round++) {
      Stat a = statOf(relayPid);
      int okRound = 0;
      for (int i = 0; i < setups; i++) {
        int fd = outsideConn(relayPort, hello);
        if (fd >= 0) {
          okRound++;
          ::close(fd);
        }
        if (i % 100 == 99) backend.closeIdle();
      }
      Stat b = statOf(relayPid);
      if (okRound > 0) perConn.push_back((b.cpu - a.cpu) * 1000 / okRound);
      ok += okRound;
    }
    std::sort(perConn.begin(), perConn.end());
    std::printf("setup: %.3f ms CPU per outside connection, median of %d rounds (%.3f - %.3f; %d of %d)\n",
                median(perConn), rounds, perConn.front(), perConn.back(), ok, setups * rounds);
    backend.closeIdle();
  }
  if (want("latency")) {
    std::vector<double> direct, relayed;
    for (int i = 0; i < samples; i++) {
      auto t0 = Clock::now();
      int fd = connectLocal(backend.port);
      char c;
      ::recv(fd, &c, 1, 0);
      direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ::close(fd);
      t0 = Clock::now();
      fd = outsideConn(relayPort, hello);
      relayed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ::close(fd);
    }
    backend.closeIdle();
    std::printf("latency: first byte %.3f ms through relay and nodra-peer, %.3f ms direct: +%.3f ms\n",
                median(relayed), median(direct), median(relayed) - median(direct));
  }

  // Memory, in a relay that has carried nothing else yet (run with --only
  // memory): first idle spliced pairs, which stay open while idle control
  // sessions are counted, so neither reuses what the other freed.
  std::vector<int> pairFds;
  // Memory: idle spliced pairs.
  if (want("memory")) {
    std::this_thread::sleep_for(2s);
    Stat a = statOf(relayPid);
    std::vector<int> fds;
    for (int i = 0; i < pairs; i++) {
      int fd = outsideConn(relayPort, hello);
      if (fd >= 0) fds.push_back(fd);
    }
    std::this_thread::sleep_for(2s);
    Stat b = statOf(relayPid);
    std::printf("memory: %.1f KiB per idle spliced pair (%zu pairs, rss %.0f -> %.0f KiB)\n",
                (b.rssKiB - a.rssKiB) / static_cast<double>(fds.size()), fds.size(), a.rssKiB,
                b.rssKiB);
    pairFds = std::move(fds);
  }

  // Memory: idle control sessions.
  if (want("memory")) {
    std::this_thread::sleep_for(500ms);
    Stat a = statOf(relayPid);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < sessions; i++) {
      ClientOptions o;
      o.sni = "relay.test";
      o.identity = &ids[static_cast<size_t>(i)];
      auto c = std::make_unique<Client>(relayPort, o);
      c->send("{\"op\":\"control\",\"name\":\"idle" + std::to_string(i) + ".test\"}\n");
      if (c->readLine().value_or("").find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "session %d refused\n", i);
      }
      clients.push_back(std::move(c));
    }
    std::this_thread::sleep_for(2s);
    if (std::getenv("BENCH_PAUSE") != nullptr) {
      std::fprintf(stderr, "sessions up\n");
      std::this_thread::sleep_for(20s);
    }
    Stat b = statOf(relayPid);
    std::printf("memory: %.1f KiB per idle control session (%d sessions, rss %.0f -> %.0f KiB)\n",
                (b.rssKiB - a.rssKiB) / sessions, sessions, a.rssKiB, b.rssKiB);
    clients.clear();
  }
  for (int fd : pairFds) ::close(fd);
  backend.closeIdle();
  ::kill(peerPid, SIGKILL);
  ::kill(relayPid, SIGKILL);
  ::waitpid(peerPid, nullptr, 0);
  ::waitpid(relayPid, nullptr, 0);
  backend.stop = true;
  ::shutdown(backend.lfd, SHUT_RDWR);
  backend.th.join();
  (void)peerOut;
  return 0;
}
