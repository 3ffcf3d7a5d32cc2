#include "versus.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "haproxy.h"

namespace nodra::bench {

namespace {

using namespace std::chrono_literals;

// What one side spent, round by round: its hop and the process behind it.
struct Rounds {
  std::vector<double> hop, behind;
};
struct Sides {
  Rounds relay, other;
};

// Runs work `rounds` times on each side, the relay first and then by
// turns, so that the machine's speed, which drifts over minutes here,
// weighs on both alike. The pause lets the previous round's connections
// end before the next one is measured.
Sides alternate(int rounds, const Hop& relay, const Hop& other,
                const std::function<Spent(const Hop&)>& work) {
  Sides s;
  for (int i = 0; i < rounds; i++) {
    for (auto [hop, into] : {std::pair{&relay, &s.relay}, std::pair{&other, &s.other}}) {
      std::this_thread::sleep_for(200ms);
      Spent spent = work(*hop);
      into->hop.push_back(spent.hop);
      into->behind.push_back(spent.behind);
    }
  }
  return s;
}

double lowest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double highest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// The figure of both hops side by side with their ratio (of the medians),
// then what the processes behind them spent, for information.
void report(const std::string& figure, const char* unit, const Sides& s, const std::string& how) {
  double relay = median(s.relay.hop), other = median(s.other.hop);
  std::printf(
      "versus: %s: relay %.3f %s, haproxy %.3f %s, ratio %.2fx (%s; relay %.3f - %.3f, haproxy "
      "%.3f - %.3f)\n",
      figure.c_str(), relay, unit, other, unit, relay / other, how.c_str(), lowest(s.relay.hop),
      highest(s.relay.hop), lowest(s.other.hop), highest(s.other.hop));
  std::printf("versus: %s, behind: nodra-peer %.3f %s, haproxy terminator %.3f %s (medians)\n",
              figure.c_str(), median(s.relay.behind), unit, median(s.other.behind), unit);
  std::fflush(stdout);
}

void bulk(Rig& rig, const Hop& relay, const Hop& other, const VersusOptions& opt) {
  auto bytes = static_cast<uint64_t>(opt.gb * 1e9);
  for (auto [figure, way] : {std::pair{"bulk client->nodra", &bulkToNodra},
                             std::pair{"bulk nodra->client", &bulkToClient}}) {
    auto carry = way;
    Sides s = alternate(opt.rounds, relay, other,
                        [&](const Hop& hop) { return carry(hop, rig.backend, rig.hello, bytes); });
    report(figure, "CPU-s/GB", s, std::to_string(opt.rounds) + " alternating rounds");
  }
}

void setup(Rig& rig, const Hop& relay, const Hop& other, const VersusOptions& opt) {
  std::map<int, int> through;  // by port
  Sides s = alternate(opt.rounds, relay, other, [&](const Hop& hop) {
    int ok = 0;
    Spent spent = setupRound(hop, rig.backend, rig.hello, opt.setups, &ok);
    through[hop.port] += ok;
    rig.backend.closeIdle();
    return spent;
  });
  int all = opt.setups * opt.rounds;
  std::string how = std::to_string(opt.rounds) + " alternating rounds of " +
                    std::to_string(opt.setups) + " connections";
  if (through[relay.port] < all || through[other.port] < all) {
    how += "; through: relay " + std::to_string(through[relay.port]) + ", haproxy " +
           std::to_string(through[other.port]) + " of " + std::to_string(all);
  }
  report("setup", "ms CPU per outside connection", s, how);
}

// Like the relay's start, HAProxy's counts once an outside connection has
// come through it to the backend.
bool getsThrough(Rig& rig, int port) {
  rig.backend.mode = Mode::greet;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    int fd = outsideConn(port, rig.hello, 2s);
    if (fd >= 0) {
      ::close(fd);
      rig.backend.closeIdle();
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

int runVersus(Rig& rig, const VersusOptions& opt) {
  if (opt.against != "haproxy") {
    std::fprintf(stderr, "versus: %s is not known (haproxy is)\n", opt.against.c_str());
    return 2;
  }
  if (!opt.only.empty() && opt.only != "bulk" && opt.only != "setup") {
    std::fprintf(stderr, "versus: only bulk and setup are compared, not %s\n", opt.only.c_str());
    return 2;
  }
  std::string program = findHAProxy();
  if (program.empty()) {
    std::fprintf(stderr, "versus: haproxy is not installed (Debian: apt-get install haproxy)\n");
    return 1;
  }
  // app.test is the name rig.hello asks for; the front gets one thread per
  // core, as the relay has one I/O thread per core.
  HAProxyHop haproxy(program, rig.dir(), "app.test", rig.backend.port,
                     static_cast<int>(std::thread::hardware_concurrency()));
  if (!haproxy.start()) return 1;
  if (!getsThrough(rig, haproxy.frontPort)) {
    std::fprintf(stderr, "versus: no outside connection came through haproxy\n");
    return 1;
  }
  Hop relay{rig.relayPort, rig.relayPid, rig.peerPid};
  Hop other{haproxy.frontPort, haproxy.frontPid, haproxy.terminatorPid};
  std::fprintf(stderr, "relay pid %d, haproxy front pid %d, terminator pid %d\n", relay.pid,
               other.pid, other.behindPid);
  if (opt.only.empty() || opt.only == "bulk") bulk(rig, relay, other, opt);
  if (opt.only.empty() || opt.only == "setup") setup(rig, relay, other, opt);
  return 0;
}

}  // namespace nodra::bench
