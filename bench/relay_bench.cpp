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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "relay/server.h"
#include "rig.h"
#include "store/store.h"
#include "testtls.h"

using namespace nodra;
using namespace nodra::bench;
using namespace nodra::test;
using namespace std::chrono_literals;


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

  Rig rig;

  // The identities of the idle control sessions, joined in one transaction;
  // only when memory is measured, since every check of a session reads the
  // whole state and a large one would add to the other figures.
  auto want = [&](const char* part) { return only.empty() || only == part; };
  if (!want("memory")) sessions = 0;
  std::vector<KeyCert> ids;
  for (int i = 0; i < sessions; i++) ids.push_back(selfSigned());
  auto joined = rig.store().with([&](State& st) -> Result<bool> {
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
  if (!rig.startRelay()) return 1;
  if (!rig.startPeer()) {
    std::fprintf(stderr, "nodra-peer did not get outside connections through\n");
    return 1;
  }
  const int relayPid = rig.relayPid, relayPort = rig.relayPort, peerPid = rig.peerPid;
  Backend& backend = rig.backend;
  const std::string& hello = rig.hello;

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
  return 0;
}
