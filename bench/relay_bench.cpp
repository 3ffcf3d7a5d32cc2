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
#include "scale.h"
#include "set.h"
#include "store/store.h"
#include "testtls.h"
#include "versus.h"

using namespace nodra;
using namespace nodra::bench;
using namespace nodra::test;
using namespace std::chrono_literals;


int main(int argc, char** argv) {
  double gb = 1;
  int setups = 1000, rounds = 5, sessions = 2000, pairs = 500, samples = 200;
  std::string only;
  VersusOptions versus;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    double v = std::atof(argv[i + 1]);
    if (k == "--only") only = argv[i + 1];
    if (k == "--gb") gb = v;
    if (k == "--setups") setups = static_cast<int>(v);
    if (k == "--rounds") rounds = versus.rounds = std::max(1, static_cast<int>(v));
    if (k == "--versus") versus.against = argv[i + 1];
    if (k == "--sessions") sessions = static_cast<int>(v);
    if (k == "--pairs") pairs = static_cast<int>(v);
  }
  if (only == "scale") return runScale(argc, argv);
  if (only == "set") return runSet(argc, argv);
  relay::raiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);

  Rig rig;

  // The identities of the idle control sessions, joined in one transaction;
  // only when memory is measured, since every check of a session reads the
  // whole state and a large one would add to the other figures.
  auto want = [&](const char* part) { return only.empty() || only == part; };
  if (!want("memory") || !versus.against.empty()) sessions = 0;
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
  if (!versus.against.empty()) {
    versus.only = only;
    versus.gb = gb;
    versus.setups = setups;
    return runVersus(rig, versus);
  }
  const int relayPid = rig.relayPid, relayPort = rig.relayPort;
  const Hop hop{relayPort, relayPid, rig.peerPid};
  Backend& backend = rig.backend;
  const std::string& hello = rig.hello;

  std::fprintf(stderr, "relay pid %d\n", relayPid);
  // Bulk, each way, in rounds of which the median is the figure.
  auto bytes = static_cast<uint64_t>(gb * 1e9);
  if (want("bulk")) {
    for (auto [name, run] :
         {std::pair{"client->nodra", &bulkToNodra}, {"nodra->client", &bulkToClient}}) {
      std::vector<double> relayCost, peerCost;
      for (int round = 0; round < 3; round++) {
        Spent spent = run(hop, backend, hello, bytes);
        relayCost.push_back(spent.hop);
        peerCost.push_back(spent.behind);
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
      int okRound = 0;
      Spent spent = setupRound(hop, backend, hello, setups, &okRound);
      if (okRound > 0) perConn.push_back(spent.hop);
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
