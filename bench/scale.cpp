// The relay at the scale of its largest sites: ten thousand joined nodras,
// each holding its control session (scale_client.h), with the real service's
// name pointing against a fake Cloudflare API. What it shows: how long the
// first start takes and what each session costs the relay in CPU and memory,
// what ten thousand idle sessions cost at rest, a reconnect storm after the
// relay was killed, and how soon an administrator's change reaches one
// session among them all.
#include "scale.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloudflare.h"
#include "relay/server.h"
#include "rig.h"
#include "scale_client.h"
#include "scale_shared.h"
#include "store/store.h"

namespace nodra::bench {

using namespace std::chrono_literals;

namespace {

// What the first start keeps under way at once: about what a relay sees
// when its nodras come up over some minutes, not all in the same second.
constexpr int kFirstInFlight = 500;
// The relay's default ping interval, which every figure here assumes.
constexpr auto kPing = 25s;
// How long the sessions are left alone before the relay's memory is read:
// what a session's start leaves behind is freed by then.
constexpr auto kSettle = 3s;

struct Options {
  int nodras = 10000;
  double restSeconds = 60;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--nodras") o.nodras = std::max(3, std::atoi(argv[i + 1]));
    if (k == "--rest") o.restSeconds = std::max(1.0, std::atof(argv[i + 1]));
  }
  return o;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The kernel's count of connections dropped because a listen queue was full
// (every listener of the machine; here, nearly all of them the relay's).
long listenOverflows() {
  std::ifstream f("/proc/net/netstat");
  std::string names, values;
  while (std::getline(f, names) && std::getline(f, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::stol(value);
    }
  }
  return 0;
}

// What the bench's side spent over a part, beside the relay's figures: on two
// cores, the nodras' handshakes compete with the relay's.
struct Beside {
  double selfCpu = statOf(::getpid()).cpu;
  long overflows = listenOverflows();

  void print(const char* part) const {
    std::printf(
        "scale: %s: the nodras' side (this process) spent %.2f s CPU; %ld connections "
        "dropped at a full listen queue\n",
        part, statOf(::getpid()).cpu - selfCpu, listenOverflows() - overflows);
  }
};

// All of them joined in one transaction, outside on as though each had
// switched it on before: a relay that starts again finds its nodras so.
Result<> joinAll(const Store& store, const std::vector<NodraIdentity>& ids) {
  return store.with([&](State& st) -> Result<bool> {
    Time now = store.now().utc();
    bool hasDefault = std::any_of(st.Groups.begin(), st.Groups.end(),
                                  [](const Group& g) { return g.ID == "default"; });
    if (!hasDefault) st.Groups.push_back(Group{"default", "", now});
    for (const NodraIdentity& id : ids) {
      st.Nodras.push_back(Nodra{id.fingerprint, id.name, true, now, "default", false});
    }
    return true;
  });
}

class ScaleRun {
 public:
  ScaleRun(const Options& o, const std::vector<NodraIdentity>& ids, Rig& rig,
           test::FakeCloudflare& dns, SpawnOptions relayOpt)
      : o_(o), ids_(ids), rig_(rig), dns_(dns), relayOpt_(std::move(relayOpt)) {
    for (const auto& id : ids) names_.insert(id.name);
  }

  void firstStart(SessionCrowd& crowd);
  void memory();
  void rest(SessionCrowd& crowd);
  bool storm(SessionCrowd& crowd, const std::string& log);
  void adminChange(SessionCrowd& crowd);

 private:
  int n() const { return static_cast<int>(ids_.size()); }
  bool waitUp(SessionCrowd& crowd, int want, Clock::duration limit, const char* part);
  Clock::time_point lastOk(const SessionCrowd& crowd, Clock::time_point since) const;
  void printSpread(const char* part, const SessionCrowd& crowd, Clock::time_point t0) const;
  void printProblems(const char* part, const SessionCrowd& crowd) const;
  void checkNow(const char* part, Clock::time_point lastConnect) const;

  Options o_;
  const std::vector<NodraIdentity>& ids_;
  Rig& rig_;
  test::FakeCloudflare& dns_;
  SpawnOptions relayOpt_;
  std::set<std::string> names_;
  Stat beforeSessions_{};
};

// Until want sessions are up or limit has passed; progress goes to standard
// error, so a stuck run shows where it is.
bool ScaleRun::waitUp(SessionCrowd& crowd, int want, Clock::duration limit, const char* part) {
  auto start = Clock::now(), lastReport = start;
  while (crowd.counts().up < want) {
    auto now = Clock::now();
    if (now - start > limit) return false;
    if (now - lastReport >= 5s) {
      lastReport = now;
      auto c = crowd.counts();
      std::fprintf(stderr, "%s: %d up, %d refused, %d failed after %.0f s\n", part, c.up, c.refused,
                   c.failed, secondsOf(now - start));
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Clock::time_point ScaleRun::lastOk(const SessionCrowd& crowd, Clock::time_point since) const {
  Clock::time_point last = since;
  for (size_t i = 0; i < ids_.size(); i++) last = std::max(last, crowd.okAt(i));
  return last;
}

void ScaleRun::printSpread(const char* part, const SessionCrowd& crowd,
                           Clock::time_point t0) const {
  std::vector<double> after, own;
  for (size_t i = 0; i < ids_.size(); i++) {
    if (crowd.okAt(i) <= t0) continue;
    after.push_back(secondsOf(crowd.okAt(i) - t0));
    own.push_back(secondsOf(crowd.okAt(i) - crowd.attemptAt(i)));
  }
  if (after.empty()) return;
  std::sort(after.begin(), after.end());
  std::printf(
      "scale: %s: ok answers came after %.2f s (first), %.2f s (half), %.2f s (99 %%), %.2f s "
      "(last)\n",
      part, after.front(), quantile(after, 0.5), quantile(after, 0.99), after.back());
  // Against the relay's greeting deadline (15 s from its accept to the
  // hello): how long the attempt that succeeded took, from its connect.
  std::printf(
      "scale: %s: each from its own connect: %.2f s (half), %.2f s (99 %%), %.2f s (longest)\n",
      part, quantile(own, 0.5), quantile(own, 0.99), quantile(own, 1));
}

void ScaleRun::printProblems(const char* part, const SessionCrowd& crowd) const {
  auto c = crowd.counts();
  std::printf("scale: %s: %d sessions refused, %d connections failed otherwise\n", part, c.refused,
              c.failed);
  for (const auto& [text, k] : crowd.refusals()) {
    std::printf("scale: %s: refused %d x: %s\n", part, k, text.c_str());
  }
  for (const auto& [text, k] : crowd.failures()) {
    std::printf("scale: %s: failed %d x: %s\n", part, k, text.c_str());
  }
}

// Whether now.json names exactly the joined nodras within a second of the
// last session's start: the relay gathers changes for up to 200 ms.
void ScaleRun::checkNow(const char* part, Clock::time_point lastConnect) const {
  size_t named = 0, missing = 0, extra = 0;
  std::string fault;
  do {
    auto report = rig_.store().ReadNow();
    if (report && report->Connected == names_) {
      std::printf(
          "scale: %s: now.json names exactly the %d nodras %.0f ms after the last connect\n", part,
          n(), secondsOf(Clock::now() - lastConnect) * 1000);
      return;
    }
    if (report) {
      named = report->Connected.size();
      missing = extra = 0;
      for (const auto& name : names_) missing += report->Connected.contains(name) ? 0 : 1;
      for (const auto& name : report->Connected) extra += names_.contains(name) ? 0 : 1;
    } else {
      fault = report.error().message();
    }
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < lastConnect + 1s);
  std::printf(
      "scale: %s: now.json does NOT name exactly the %d nodras 1 s after the last connect: "
      "it names %zu (%zu missing, %zu not joined)%s%s\n",
      part, n(), named, missing, extra, fault.empty() ? "" : "; last read: ", fault.c_str());
}

// 1. Every session opened against a relay that has none yet, a bounded
// number at a time.
void ScaleRun::firstStart(SessionCrowd& crowd) {
  std::this_thread::sleep_for(1s);  // the relay's own start is not the sessions'
  beforeSessions_ = statOf(rig_.relayPid);
  Beside beside;
  auto t0 = Clock::now();
  crowd.open(kFirstInFlight);
  bool all = waitUp(crowd, n(), 600s, "first start");
  Stat after = statOf(rig_.relayPid);
  auto c = crowd.counts();
  auto last = lastOk(crowd, t0);
  std::printf(
      "scale: first start: %d of %d sessions up in %.2f s (at most %d connecting at once)%s\n",
      c.up, n(), secondsOf(last - t0), kFirstInFlight, all ? "" : "; gave up waiting");
  printSpread("first start", crowd, t0);
  std::printf("scale: first start: relay CPU %.2f s, %.3f ms per session\n",
              after.cpu - beforeSessions_.cpu,
              (after.cpu - beforeSessions_.cpu) * 1000 / std::max(1, c.up));
  beside.print("first start");
  printProblems("first start", crowd);
  std::printf("scale: first start: requests at the DNS API: %zu\n", dns_.requests().size());
  checkNow("first start", last);
}

// 2. The relay's resident memory per idle session, once their starts are over.
void ScaleRun::memory() {
  std::this_thread::sleep_for(kSettle);
  Stat s = statOf(rig_.relayPid);
  std::printf(
      "scale: memory: %.1f KiB per idle control session (%d sessions; relay rss %.0f KiB "
      "before any, %.0f KiB with them up)\n",
      (s.rssKiB - beforeSessions_.rssKiB) / n(), n(), beforeSessions_.rssKiB, s.rssKiB);
}

// 3. Nothing but pings both ways, the relay's every 25 s with a look at the
// state each, the nodras' about every 30 s.
void ScaleRun::rest(SessionCrowd& crowd) {
  crowd.resetCounts();
  Stat a = statOf(rig_.relayPid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o_.restSeconds));
  Stat b = statOf(rig_.relayPid);
  double wall = secondsOf(Clock::now() - t0);
  auto c = crowd.counts();
  std::printf(
      "scale: rest: relay CPU %.2f %% of one core over %.0f s with %d sessions up, ping "
      "every %d s (%.2f ms per session per minute)\n",
      (b.cpu - a.cpu) / wall * 100, wall, c.up, static_cast<int>(kPing.count()),
      (b.cpu - a.cpu) * 1000 / std::max(1, c.up) / wall * 60);
  std::printf("scale: rest: %ld pings read from the relay, %ld Say pings sent, %d sessions ended\n",
              c.pings, c.says, c.ended);
  std::printf("scale: rest: relay rss %.0f KiB after it (%.1f KiB per session)\n", b.rssKiB,
              (b.rssKiB - beforeSessions_.rssKiB) / n());
}

// 4. The relay killed and started again on its port; every nodra comes back
// at once. False when the relay does not start again.
bool ScaleRun::storm(SessionCrowd& crowd, const std::string& log) {
  crowd.setReconnect(true);
  crowd.resetCounts();
  auto killed = Clock::now();
  ::kill(rig_.relayPid, SIGKILL);
  ::waitpid(rig_.relayPid, nullptr, 0);
  while (crowd.counts().up > 0 && Clock::now() - killed < 30s) std::this_thread::sleep_for(5ms);
  std::printf("scale: storm: relay killed; %d sessions noticed within %.2f s, %d not\n",
              n() - crowd.counts().up, secondsOf(Clock::now() - killed), crowd.counts().up);

  dns_.clearRequests();
  SpawnOptions opt = relayOpt_;
  opt.errPath = log;
  opt.env.emplace_back("RELAY_PORT", std::to_string(rig_.relayPort));
  rig_.relayPort = 0;  // read again from the new relay
  Beside beside;
  auto t0 = Clock::now();
  if (!rig_.startRelay(opt)) {
    std::printf("scale: storm: the relay did not start again\n");
    return false;
  }
  // Attempts begun before the relay listened again belong to the pause, not
  // to the storm (see resetCounts).
  crowd.resetCounts();
  bool all = waitUp(crowd, n(), 600s, "storm");
  Stat s = statOf(rig_.relayPid);
  auto c = crowd.counts();
  auto last = lastOk(crowd, t0);
  std::printf("scale: storm: %d of %d sessions answered ok %.2f s after the relay's restart%s\n",
              c.up, n(), secondsOf(last - t0), all ? "" : "; gave up waiting");
  printSpread("storm", crowd, t0);
  std::printf("scale: storm: relay CPU %.2f s from its start, %.3f ms per reconnect\n", s.cpu,
              s.cpu * 1000 / std::max(1, c.up));
  beside.print("storm");
  printProblems("storm", crowd);
  std::printf("scale: storm: requests at the DNS API: %zu\n", dns_.requests().size());
  checkNow("storm", last);
  return true;
}

// 5. An administrator removes one nodra and holds another's reachability
// off, as the remove and outside off commands do in the store; the relay's
// checker must end each session within one ping interval.
void ScaleRun::adminChange(SessionCrowd& crowd) {
  crowd.setReconnect(false);  // a nodra refused or held would only come back
  crowd.resetCounts();
  size_t removed = ids_.size() / 3, held = 2 * ids_.size() / 3;
  auto r = rig_.store().Remove(ids_[removed].name);
  auto removedAt = Clock::now();
  auto h = rig_.store().Hold(ids_[held].name, true);
  auto heldAt = Clock::now();
  if (!r || !*r || !h) {
    std::printf("scale: admin: the store refused the change: %s\n",
                !r   ? r.error().message().c_str()
                : !h ? h.error().message().c_str()
                     : "not found");
    return;
  }
  auto closed = [&] { return crowd.endedAt(removed) > removedAt && crowd.endedAt(held) > heldAt; };
  for (auto until = Clock::now() + kPing + 30s; !closed() && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  auto report = [&](const char* what, size_t i, Clock::time_point at) {
    if (crowd.endedAt(i) <= at) {
      std::printf("scale: admin: %s %s: its session was NOT closed within %.0f s\n", what,
                  ids_[i].name.c_str(), secondsOf(kPing + 30s));
      return;
    }
    double s = secondsOf(crowd.endedAt(i) - at);
    std::printf(
        "scale: admin: %s %s: its session closed %.2f s later (within one ping interval, "
        "%d s: %s)\n",
        what, ids_[i].name.c_str(), s, static_cast<int>(kPing.count()),
        s <= secondsOf(kPing) ? "yes" : "NO");
  };
  report("removed", removed, removedAt);
  report("held off (outside off)", held, heldAt);
  auto c = crowd.counts();
  std::printf(
      "scale: admin: %d sessions still up, %d ended; requests at the DNS API since the "
      "storm: %zu\n",
      c.up, c.ended, dns_.requests().size());
}

}  // namespace

int runScale(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  // A line at a time: the figures mix with the progress on standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  relay::raiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  printLoad("scale", "start");
  std::string home = benchHome();
  Identities ids("scale", home + "/identities", static_cast<size_t>(o.nodras));
  if (ids.list().size() < static_cast<size_t>(o.nodras)) {
    std::fprintf(stderr, "scale: only %zu identities\n", ids.list().size());
    return 1;
  }

  Rig rig;
  auto t = Clock::now();
  if (auto joined = joinAll(rig.store(), ids.list()); !joined) {
    std::fprintf(stderr, "scale: %s\n", joined.error().message().c_str());
    return 1;
  }
  std::printf("scale: %d nodras joined in one transaction in %.2f s\n", o.nodras,
              secondsOf(Clock::now() - t));

  // The Cloudflare API the relay points names with: a zone per name (the
  // client never takes a last label alone for a zone), one token for all.
  test::FakeCloudflare dns;
  std::vector<std::string> zones;
  for (const auto& id : ids.list()) {
    dns.addZone(id.name);
    zones.push_back(id.name);
  }
  dns.addToken("scale-token", zones);
  test::writeFile(rig.dir().file("cloudflare.token"), "scale-token\n");
  SpawnOptions relayOpt;
  relayOpt.env = {{"RELAY_CLOUDFLARE_API", dns.api()},
                  {"RELAY_CLOUDFLARE_TOKEN_FILE", rig.dir().file("cloudflare.token")},
                  {"RELAY_ADDRESS", "127.0.0.1"}};
  ::unsetenv("RELAY_QUIET");  // the relay's log goes to a file and is summed up at the end

  std::string firstLog = home + "/scale-relay-1.log", secondLog = home + "/scale-relay-2.log";
  SpawnOptions firstOpt = relayOpt;
  firstOpt.errPath = firstLog;
  if (!rig.startRelay(firstOpt)) {
    std::fprintf(stderr, "scale: relay-server did not start\n");
    return 1;
  }
  std::fprintf(stderr, "scale: relay pid %d, port %d\n", rig.relayPid, rig.relayPort);

  ScaleRun run(o, ids.list(), rig, dns, relayOpt);
  {
    SessionCrowd crowd(ids.list(), "127.0.0.1", rig.relayPort,
                       test::readFile(rig.dir().file("ca.pem")));
    run.firstStart(crowd);
    run.memory();
    run.rest(crowd);
    if (run.storm(crowd, secondLog)) run.adminChange(crowd);
  }
  printLog("scale", "first relay", firstLog);
  printLog("scale", "restarted relay", secondLog);
  printLoad("scale", "end");
  return 0;
}

}  // namespace nodra::bench
