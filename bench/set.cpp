// Three relays of one set, as a large site runs them: real `nodra-relay
// serve` processes on 127.0.0.2, 127.0.0.3 and 127.0.0.4 sharing a
// three-member etcd, and ten thousand joined nodras holding their control
// sessions, a third at each relay (scale_client.h). What it shows: what the
// idle sessions cost each relay, and etcd, at rest; and how soon an
// administrator's change, made through another member's relay.conf,
// reaches the session.
#include "set.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "etcd.h"
#include "etcd/client.h"
#include "fake_cloudflare.h"
#include "relay/server.h"
#include "rig.h"
#include "scale_client.h"
#include "scale_shared.h"
#include "store/etcd_state.h"
#include "store/records.h"
#include "support.h"

namespace nodra::bench {

using namespace std::chrono_literals;

namespace {

constexpr const char* kTag = "set";
constexpr size_t kRelays = 3;
constexpr const char* kPrefix = "/bench/";
// Sessions under way at once at each relay during the first start: 500 in
// all, as the scale benchmark has at its one relay.
constexpr int kInFlight = 500 / kRelays;
// The relay's default ping interval, which the figures at rest assume.
constexpr auto kPing = 25s;
// How long the sessions are left alone, once every claim is in etcd, before
// anything is measured.
constexpr auto kSettle = 3s;

struct Options {
  int nodras = 10000;
  double restSeconds = 60;
  int changes = 20;  // of each way of making them
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--nodras") o.nodras = std::max(30, std::atoi(argv[i + 1]));
    if (k == "--rest") o.restSeconds = std::max(1.0, std::atof(argv[i + 1]));
    if (k == "--changes") o.changes = std::clamp(std::atoi(argv[i + 1]), 1, 1000);
  }
  o.changes = std::min(o.changes, o.nodras / 4);
  return o;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double msOf(Clock::duration d) { return secondsOf(d) * 1000; }

// The etcd members: the children of this process named etcd.
std::vector<int> etcdPids() {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // "PID (COMM) STATE PPID ..."
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) {
      continue;
    }
    if (line.substr(open + 1, close - open - 1) == "etcd" &&
        std::atoi(line.c_str() + close + 4) == ::getpid()) {
      pids.push_back(pid);
    }
  }
  if (proc != nullptr) ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// How many keys lie under the prefix's part (owners/, members/).
int64_t keysUnder(etcd::Client& etcd, const std::string& part) {
  const std::string key = kPrefix + part;
  auto r = etcd.Range(Context(), {.key = key, .rangeEnd = etcd::prefixEnd(key), .countOnly = true});
  return r ? r->count : -1;
}

// Every nodra joined, outside on, in group "default", written as the store
// lays the records out: 40 nodras (120 keys) to a transaction, within
// etcd's 128 operations.
Result<> joinAll(etcd::Client& etcd, const std::vector<NodraIdentity>& ids) {
  const Time now = Time::now().utc();
  const std::string p = kPrefix;
  if (auto r = etcd.Put(Context(), {.key = p + "groups/default",
                                    .value = store::encodeRecord(Group{"default", "", now})});
      !r) {
    return fail(r.error());
  }
  for (size_t from = 0; from < ids.size(); from += 40) {
    etcd::TxnRequest txn;
    for (size_t i = from; i < std::min(ids.size(), from + 40); i++) {
      const Nodra n{ids[i].fingerprint, ids[i].name, true, now, "default", false};
      txn.success.emplace_back(etcd::PutRequest{.key = p + "groups/default/nodras/" + n.Fingerprint,
                                                .value = store::encodeRecord(n)});
      txn.success.emplace_back(
          etcd::PutRequest{.key = p + "names/" + n.Name, .value = n.Fingerprint});
      txn.success.emplace_back(
          etcd::PutRequest{.key = p + "fingerprints/" + n.Fingerprint, .value = "default"});
    }
    if (auto r = etcd.Txn(Context(), txn); !r) return fail(r.error());
  }
  return {};
}

// The set's certificate for relay.test, self-signed for 90 days: more than
// the 30 days left below which a relay orders a new one. The nodras trust it
// as it is.
bool makeCertificate(const test::TempDir& dir) {
  auto r = test::runProgram(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
       "90", "-subj", "/CN=relay.test", "-addext", "subjectAltName=DNS:relay.test", "-keyout",
       dir.file("key.pem"), "-out", dir.file("cert.pem")});
  if (r.status != 0) std::fprintf(stderr, "set: openssl req: %s\n", r.err.c_str());
  return r.status == 0;
}

// One member of the set. Its relay.conf lists etcd's members from the one
// of the same number on, as a machine of a set lists the etcd beside it
// first; the commands run with it go there too.
struct Member {
  std::string address, listen, conf, log;
  std::vector<std::string> etcd;
  int pid = -1, out = -1;
  Stat beforeSessions{};
};

// The three relays, killed at the end.
struct Relays {
  std::vector<Member> members;
  ~Relays() {
    for (Member& m : members) {
      if (m.pid > 0) {
        ::kill(m.pid, SIGKILL);
        ::waitpid(m.pid, nullptr, 0);
      }
      if (m.out >= 0) ::close(m.out);
    }
  }
};

// Until the relay's log says it serves, or a minute has passed.
bool waitServing(const Member& m) {
  for (auto until = Clock::now() + 60s; Clock::now() < until;) {
    if (test::readFile(m.log).find("relay.test, on " + m.listen + "\n") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class SetRun {
 public:
  SetRun(const Options& o, const std::vector<NodraIdentity>& ids, Relays& relays,
         std::vector<std::unique_ptr<SessionCrowd>>& crowds, etcd::Client& etcd)
      : o_(o), ids_(ids), relays_(relays.members), crowds_(crowds), etcd_(etcd) {
    etcdPids_ = etcdPids();
  }

  bool firstStart();
  void settle();
  void memory();
  void rest();
  void changes(const std::vector<Store>& stores);

 private:
  int n() const { return static_cast<int>(ids_.size()); }
  // Nodra i is held at relay i % 3, as its crowd's (i / 3)th session.
  SessionCrowd& crowdOf(size_t i) const { return *crowds_[i % kRelays]; }
  Clock::time_point endedAt(size_t i) const { return crowdOf(i).endedAt(i / kRelays); }
  // What etcd's members have spent in all.
  double etcdCpu() const {
    double sum = 0;
    for (int pid : etcdPids_) sum += statOf(pid).cpu;
    return sum;
  }
  int up() const {
    int sum = 0;
    for (const auto& c : crowds_) sum += c->counts().up;
    return sum;
  }

  Options o_;
  const std::vector<NodraIdentity>& ids_;
  std::vector<Member>& relays_;
  std::vector<std::unique_ptr<SessionCrowd>>& crowds_;
  etcd::Client& etcd_;
  std::vector<int> etcdPids_;
  double etcdBefore_ = 0;  // its CPU when the first start began
  Clock::time_point lastOk_;
};

// 1. Every session opened, each at its relay, a bounded number at a time.
bool SetRun::firstStart() {
  std::this_thread::sleep_for(1s);  // the relays' own start is not the sessions'
  for (Member& m : relays_) m.beforeSessions = statOf(m.pid);
  double selfCpu = statOf(::getpid()).cpu;
  etcdBefore_ = etcdCpu();
  auto t0 = Clock::now(), lastReport = t0;
  for (auto& c : crowds_) c->open(kInFlight);
  while (up() < n() && Clock::now() - t0 < 600s) {
    if (Clock::now() - lastReport >= 5s) {
      lastReport = Clock::now();
      std::fprintf(stderr, "set: first start: %d up after %.0f s\n", up(),
                   secondsOf(lastReport - t0));
    }
    std::this_thread::sleep_for(10ms);
  }
  lastOk_ = t0;
  for (size_t i = 0; i < ids_.size(); i++) {
    lastOk_ = std::max(lastOk_, crowdOf(i).okAt(i / kRelays));
  }
  std::printf(
      "set: first start: %d of %d sessions up in %.2f s (at most %d connecting at once "
      "at each relay)\n",
      up(), n(), secondsOf(lastOk_ - t0), kInFlight);
  for (size_t r = 0; r < kRelays; r++) {
    const Member& m = relays_[r];
    auto c = crowds_[r]->counts();
    double cpu = statOf(m.pid).cpu - m.beforeSessions.cpu;
    std::printf(
        "set: first start: relay %s: %d sessions, CPU %.2f s, %.3f ms per session; %d "
        "refused, %d failed otherwise\n",
        m.address.c_str(), c.up, cpu, cpu * 1000 / std::max(1, c.up), c.refused, c.failed);
    for (const auto& [text, k] : crowds_[r]->refusals()) {
      std::printf("set: first start: relay %s: refused %d x: %s\n", m.address.c_str(), k,
                  text.c_str());
    }
    for (const auto& [text, k] : crowds_[r]->failures()) {
      std::printf("set: first start: relay %s: failed %d x: %s\n", m.address.c_str(), k,
                  text.c_str());
    }
  }
  std::printf("set: first start: the nodras' side (this process) spent %.2f s CPU\n",
              statOf(::getpid()).cpu - selfCpu);
  return up() == n();
}

// 2. Until every session's claim (owners/<name>) is in etcd, then a moment
// more for the watches to bring the last of them to every copy.
void SetRun::settle() {
  int64_t claims = keysUnder(etcd_, "owners/");
  std::printf("set: claims: %lld of %d owners/ keys in etcd once all sessions were up\n",
              static_cast<long long>(claims), n());
  while ((claims = keysUnder(etcd_, "owners/")) < n() && Clock::now() - lastOk_ < 300s) {
    std::this_thread::sleep_for(20ms);
  }
  std::printf("set: claims: %lld of %d %.2f s after the last ok\n", static_cast<long long>(claims),
              n(), secondsOf(Clock::now() - lastOk_));
  double spent = etcdCpu() - etcdBefore_;
  std::printf(
      "set: claims: etcd's %zu members spent %.2f s CPU from the first start on (%.3f ms "
      "per session)\n",
      etcdPids_.size(), spent, spent * 1000 / n());
  std::this_thread::sleep_for(kSettle);
}

// 3. Each relay's resident memory with its sessions up.
void SetRun::memory() {
  for (size_t r = 0; r < kRelays; r++) {
    const Member& m = relays_[r];
    Stat s = statOf(m.pid);
    int sessions = crowds_[r]->counts().up;
    std::printf(
        "set: memory: relay %s: rss %.0f KiB before any session, %.0f KiB with %d up "
        "(%.1f KiB per session)\n",
        m.address.c_str(), m.beforeSessions.rssKiB, s.rssKiB, sessions,
        (s.rssKiB - m.beforeSessions.rssKiB) / std::max(1, sessions));
  }
}

// 4. Nothing but pings both ways, the relays' every 25 s with a look at
// their copy each, the nodras' about every 30 s; and the lease keep-alives.
void SetRun::rest() {
  const std::vector<int>& etcd = etcdPids_;
  std::vector<Stat> before, etcdBefore;
  for (auto& c : crowds_) c->resetCounts();
  for (const Member& m : relays_) before.push_back(statOf(m.pid));
  for (int pid : etcd) etcdBefore.push_back(statOf(pid));
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o_.restSeconds));
  double wall = secondsOf(Clock::now() - t0);
  double total = 0;
  long pings = 0, says = 0;
  int ended = 0;
  for (size_t r = 0; r < kRelays; r++) {
    Stat s = statOf(relays_[r].pid);
    auto c = crowds_[r]->counts();
    double cpu = s.cpu - before[r].cpu;
    total += cpu;
    pings += c.pings;
    says += c.says;
    ended += c.ended;
    std::printf("set: rest: relay %s: CPU %.2f %% of one core with %d sessions up, rss %.0f KiB\n",
                relays_[r].address.c_str(), cpu / wall * 100, c.up, s.rssKiB);
  }
  std::printf(
      "set: rest: the three relays: %.2f %% of one core over %.0f s, ping every %d s "
      "(%.2f ms per session per minute)\n",
      total / wall * 100, wall, static_cast<int>(kPing.count()), total * 1000 / n() / wall * 60);
  double etcdTotal = 0;
  for (size_t k = 0; k < etcd.size(); k++) {
    double cpu = statOf(etcd[k]).cpu - etcdBefore[k].cpu;
    etcdTotal += cpu;
    std::printf("set: rest: etcd member %zu (pid %d): CPU %.2f %% of one core\n", k, etcd[k],
                cpu / wall * 100);
  }
  std::printf("set: rest: etcd, all %zu members: %.2f %% of one core\n", etcd.size(),
              etcdTotal / wall * 100);
  std::printf("set: rest: %ld pings read from the relays, %ld Say pings sent, %d sessions ended\n",
              pings, says, ended);
}

// 5. An administrator's changes, each to a nodra held at one relay, made
// with the relay.conf of the next one (and so through another etcd member):
// outside off and remove by turns, first as the commands, then as the same
// store calls in this process. The time until the nodra sees its session
// closed, from the command's start, or from the answer to the call's
// transaction (its commit).
void SetRun::changes(const std::vector<Store>& stores) {
  for (auto& c : crowds_) c->setReconnect(false);  // a nodra refused or held would only come back
  size_t next = ids_.size() - 1;  // from the end of the list, one relay after another
  test::ProcessOptions opts;
  opts.env["NODRA_RESOLVERS"] = "127.0.0.1:1";
  for (bool command : {true, false}) {
    const char* way = command ? "command" : "store call";
    std::vector<double> reached, took;
    int missed = 0, refused = 0;
    for (int k = 0; k < o_.changes; k++, next--) {
      const size_t i = next;
      const Member& via = relays_[(i + 1) % kRelays];
      const std::string& name = ids_[i].name;
      const bool remove = k % 2 == 1;
      auto t0 = Clock::now();
      bool ok;
      if (command) {
        std::vector<std::string> words = {"-f", via.conf, "outside", "off", name};
        if (remove) words = {"-f", via.conf, "remove", name};
        auto r = test::runProgram(NODRA_RELAY_PATH, words, opts);
        ok = r.status == 0;
        if (!ok) std::printf("set: changes: %s %s: %s", way, name.c_str(), r.err.c_str());
      } else {
        const Store& store = stores[(i + 1) % kRelays];
        std::string fault = "no such nodra";
        if (remove) {
          auto r = store.Remove(name);
          ok = r && *r;
          if (!r) fault = r.error().message();
        } else {
          auto r = store.Hold(name, true);
          ok = r.has_value();
          if (!r) fault = r.error().message();
        }
        if (!ok) std::printf("set: changes: %s %s: %s\n", way, name.c_str(), fault.c_str());
      }
      auto t1 = Clock::now();
      if (!ok) {
        refused++;
        continue;
      }
      while (endedAt(i) <= t0 && Clock::now() < t1 + kPing + 5s) std::this_thread::sleep_for(1ms);
      if (endedAt(i) <= t0) {
        missed++;
        continue;
      }
      reached.push_back(msOf(endedAt(i) - (command ? t0 : t1)));
      took.push_back(msOf(t1 - t0));
    }
    if (!reached.empty()) {
      std::printf(
          "set: changes: %s: %zu sessions closed, %s: median %.1f ms, max %.1f ms "
          "(min %.1f ms)\n",
          way, reached.size(), command ? "from the command's start" : "from the commit's answer",
          median(reached), quantile(reached, 1), *std::min_element(reached.begin(), reached.end()));
      std::printf("set: changes: %s: the %s itself took median %.1f ms, max %.1f ms\n", way, way,
                  median(took), quantile(took, 1));
    }
    std::printf("set: changes: %s: %d sessions NOT closed within %d s, %d changes refused\n", way,
                missed, static_cast<int>(secondsOf(kPing + 5s)), refused);
  }
}

}  // namespace

int runSet(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  // A line at a time: the figures mix with the progress on standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  relay::raiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  printLoad(kTag, "start");
  std::string home = benchHome();
  Identities ids(kTag, home + "/identities", static_cast<size_t>(o.nodras));
  if (ids.list().size() < static_cast<size_t>(o.nodras)) {
    std::fprintf(stderr, "set: only %zu identities\n", ids.list().size());
    return 1;
  }

  auto t = Clock::now();
  auto etcd = test::Etcd::start({.members = static_cast<int>(kRelays)});
  if (!etcd) {
    std::fprintf(stderr, "set: %s\n", etcd.error().message().c_str());
    return 1;
  }
  std::printf("set: etcd: %zu members up in %.1f s\n", kRelays, secondsOf(Clock::now() - t));
  auto client = etcd::Client::Make({.endpoints = (*etcd)->endpoints()});
  if (!client) {
    std::fprintf(stderr, "set: %s\n", client.error().message().c_str());
    return 1;
  }
  t = Clock::now();
  if (auto joined = joinAll(**client, ids.list()); !joined) {
    std::fprintf(stderr, "set: %s\n", joined.error().message().c_str());
    return 1;
  }
  std::printf("set: %d nodras joined in %.2f s (40 to a transaction)\n", o.nodras,
              secondsOf(Clock::now() - t));

  // The Cloudflare API: the relay's own name, which each member points at
  // its address as it starts, and a zone per nodra for the commands, which
  // look for records to take away.
  test::FakeCloudflare dns;
  std::vector<std::string> zones = {"relay.test"};
  for (const auto& id : ids.list()) zones.push_back(id.name);
  for (const auto& zone : zones) dns.addZone(zone);
  dns.addToken("set-token", zones);

  test::TempDir dir;
  test::writeFile(dir.file("cloudflare.token"), "set-token\n");
  if (!makeCertificate(dir)) return 1;
  const std::string caPem = test::readFile(dir.file("cert.pem"));
  const int port = test::freePort();

  // Nodra i at relay i % 3: each crowd holds its relay's third.
  std::vector<std::vector<NodraIdentity>> thirds(kRelays);
  for (size_t i = 0; i < ids.list().size(); i++) thirds[i % kRelays].push_back(ids.list()[i]);
  std::vector<std::unique_ptr<SessionCrowd>> crowds;
  std::vector<Store> stores;
  Relays relays;
  for (size_t r = 0; r < kRelays; r++) {
    Member m;
    m.address = "127.0.0." + std::to_string(2 + r);
    m.listen = m.address + ":" + std::to_string(port);
    m.log = home + "/set-relay-" + std::to_string(r + 1) + ".log";
    for (size_t k = 0; k < kRelays; k++)
      m.etcd.push_back((*etcd)->endpoint(static_cast<int>((r + k) % kRelays)));
    std::string endpoints;
    for (const auto& e : m.etcd) endpoints += (endpoints.empty() ? "" : ",") + e;
    const std::string state = dir.file("state" + std::to_string(r + 1));
    ::mkdir(state.c_str(), 0700);
    test::writeFile(state + "/cert.pem", caPem, 0600);
    test::writeFile(state + "/key.pem", test::readFile(dir.file("key.pem")), 0600);
    m.conf = dir.file("relay" + std::to_string(r + 1) + ".conf");
    test::writeFile(m.conf, "name = relay.test\naddress = " + m.address + "\nlisten = " + m.listen +
                                "\nstate_dir = " + state + "\ncloudflare_token_file = " +
                                dir.file("cloudflare.token") + "\ncloudflare_api = " + dns.api() +
                                "\nacme_directory = http://127.0.0.1:1/directory\netcd = " +
                                endpoints + "\netcd_prefix = " + kPrefix + "\n");
    SpawnOptions opt;
    opt.errPath = m.log;
    opt.env = {{"NODRA_RESOLVERS", "127.0.0.1:1"}};
    m.pid = spawn(NODRA_RELAY_PATH, {"-f", m.conf, "serve"}, &m.out, opt);
    relays.members.push_back(m);
    if (m.pid < 0 || !waitServing(m)) {
      std::fprintf(stderr, "set: the relay on %s did not start; its log: %s\n%s", m.listen.c_str(),
                   m.log.c_str(), test::readFile(m.log).c_str());
      return 1;
    }
    std::fprintf(stderr, "set: relay pid %d on %s\n", m.pid, m.listen.c_str());
    crowds.push_back(std::make_unique<SessionCrowd>(thirds[r], m.address, port, caPem));
    auto own = etcd::Client::Make({.endpoints = m.etcd});
    if (!own) return 1;
    stores.push_back(Store{dir.file("commands"), nullptr,
                           std::make_shared<const store::EtcdState>(*own, kPrefix)});
  }
  // The set is whole once all three have announced themselves.
  for (auto until = Clock::now() + 30s;
       keysUnder(**client, "members/") < 3 && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  // Each member adds its address to the relay's own name as it starts.
  std::string pointed;
  for (const auto& rec : dns.records("A", "relay.test")) pointed += " " + rec.content;
  std::printf("set: %lld members announced; relay.test has A records for:%s\n",
              static_cast<long long>(keysUnder(**client, "members/")), pointed.c_str());

  SetRun run(o, ids.list(), relays, crowds, **client);
  if (run.firstStart()) {
    run.settle();
    run.memory();
    run.rest();
    run.changes(stores);
  }
  for (const Member& m : relays.members) printLog(kTag, "relay " + m.address, m.log);
  printLoad(kTag, "end");
  return 0;
}

}  // namespace nodra::bench
