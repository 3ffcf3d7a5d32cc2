// The relay under hostile load, each part with a relay-server of its own:
//   silent      a crowd of connections that send nothing, beside a real
//               outside client: its time to first byte with and without the
//               crowd, and when the relay closes the crowd
//   unfinished  a crowd that sends most of a large ClientHello and then
//               nothing: the relay's resident memory before, while it holds
//               them and after it has closed them
//   flood       a relay allowed few open files, flooded with connections
//               until it runs out of descriptors: whether it serves a real
//               client again once the flood goes, and how soon
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/client_hello.h"
#include "relay/server.h"
#include "rig.h"
#include "testtls.h"

using namespace nodra;
using namespace nodra::bench;
using namespace std::chrono_literals;

namespace {

using Seconds = std::chrono::duration<double>;

double secondsSince(Clock::time_point t0, Clock::time_point t) { return Seconds(t - t0).count(); }
Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(Seconds(s));
}

// Connections that are left to the relay to end: each sends payload (perhaps
// nothing) and then waits. A thread notes when the relay ends each one, by
// closing it or resetting it.
class Crowd {
 public:
  Crowd(int port, int n, std::string_view payload) : conns_(static_cast<size_t>(n)) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    watcher_ = std::thread([this] { watch(); });
    firstOpen = Clock::now();
    for (size_t i = 0; i < conns_.size(); i++) {
      int fd = test::connectLocal(port);
      auto opened = Clock::now();
      if (fd < 0) {
        failed++;
        continue;
      }
      if (!payload.empty() && ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) !=
                                  static_cast<ssize_t>(payload.size())) {
        unsent++;
      }
      {
        std::lock_guard lock(mu_);
        conns_[i].fd = fd;
        conns_[i].opened = opened;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    lastOpen = Clock::now();
  }
  ~Crowd() {
    release();
    stop_ = true;
    watcher_.join();
    ::close(ep_);
  }

  // Closes from this side every connection the relay has not ended yet.
  void release() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c.fd >= 0 && !c.ended) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
  }

  // Seconds from each connection's opening to its end by the relay, for
  // those it ended.
  std::vector<double> endedAfter() {
    std::lock_guard lock(mu_);
    std::vector<double> v;
    for (auto& c : conns_) {
      if (c.ended) v.push_back(secondsSince(c.opened, *c.ended));
    }
    return v;
  }
  int open() {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(conns_.begin(), conns_.end(),
                                          [](const Conn& c) { return c.fd >= 0 && !c.ended; }));
  }
  // Waits until the relay has ended every connection, or until.
  bool waitAllEnded(Clock::time_point until) {
    while (open() > 0) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  Clock::time_point firstOpen, lastOpen;
  int failed = 0;                     // connect failed
  int unsent = 0;                     // the payload did not all go out
  std::atomic<uint64_t> answered{0};  // bytes the relay sent to any of them

 private:
  struct Conn {
    int fd = -1;
    Clock::time_point opened;
    std::optional<Clock::time_point> ended;
  };

  void watch() {
    std::vector<epoll_event> evs(256);
    char buf[4096];
    while (!stop_) {
      int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 50);
      auto now = Clock::now();
      for (int k = 0; k < n; k++) {
        std::lock_guard lock(mu_);
        Conn& c = conns_[evs[static_cast<size_t>(k)].data.u64];
        if (c.fd < 0 || c.ended) continue;
        ssize_t got;
        while ((got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
          answered += static_cast<uint64_t>(got);
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          c.ended = now;
          ::close(c.fd);
          c.fd = -1;
        }
      }
    }
  }

  std::vector<Conn> conns_;
  std::mutex mu_;
  int ep_ = -1;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// Times to first byte of a real outside client, one attempt after another
// with a pause between, until `until` or count attempts.
struct Samples {
  std::vector<double> ms;
  int tried = 0;
};
Samples sample(Rig& rig, Clock::time_point until, int count, std::chrono::milliseconds every,
               std::chrono::milliseconds timeout) {
  Samples s;
  while (s.tried < count && Clock::now() < until) {
    double ms = firstByteMs(rig.relayPort, rig.hello, timeout);
    s.tried++;
    if (ms >= 0) s.ms.push_back(ms);
    rig.backend.closeIdle();
    std::this_thread::sleep_for(every);
  }
  return s;
}

std::string describe(const Samples& s) {
  if (s.ms.empty()) return "none of " + std::to_string(s.tried) + " reached app.test";
  char line[160];
  std::snprintf(line, sizeof line, "median %.2f ms, p99 %.2f ms (%zu of %d reached app.test)",
                median(s.ms), quantile(s.ms, 0.99), s.ms.size(), s.tried);
  return line;
}

// How the relay ended a crowd against its greeting deadline.
void reportEnds(const char* part, Crowd& crowd, int expected, double deadline, double margin,
                double before) {
  auto v = crowd.endedAfter();
  std::sort(v.begin(), v.end());
  auto early = std::count_if(v.begin(), v.end(), [&](double t) { return t < before; });
  auto onTime = std::count_if(v.begin(), v.end(),
                              [&](double t) { return t >= before && t <= deadline + margin; });
  auto late = std::count_if(v.begin(), v.end(), [&](double t) { return t > deadline + margin; });
  std::vector<double> timely;
  for (double t : v) {
    if (t >= before) timely.push_back(t);
  }
  std::printf("%s: closed by the relay at the %.1f s deadline (+%.1f s margin): %ld of %d", part,
              deadline, margin, static_cast<long>(onTime), expected);
  if (!timely.empty()) {
    std::printf(", after %.2f s median (%.2f - %.2f s, p99 %.2f s)", median(timely), timely.front(),
                timely.back(), quantile(timely, 0.99));
  }
  std::printf("; %ld later, %d still open", static_cast<long>(late), crowd.open());
  if (early > 0) std::printf(", %ld before %.1f s", static_cast<long>(early), before);
  std::printf("; %llu bytes written to them\n",
              static_cast<unsigned long long>(crowd.answered.load()));
}

struct Options {
  int crowd = 5000;
  int flood = 2000;
  int openFiles = 256;
  double greeting = 15;  // the relay's default
  double margin = 2;
  double hold = 5;  // how long the flood stays
  int samples = 300;
  int sent = 16384;  // bytes of the unfinished ClientHello's record
};

SpawnOptions relayOptions(const Options& o, const Rig& rig, const char* part) {
  SpawnOptions s;
  // The relay's round of housekeeping (the presence file, and giving memory
  // back after a crowd of greetings) every 2 s instead of 30, so that its
  // effect shows within the 6 s the memory is watched after a crowd.
  s.env = {{"RELAY_GREETING", std::to_string(o.greeting)}, {"RELAY_PRESENCE", "2"}};
  s.errPath = rig.dir().file(std::string(part) + ".log");
  return s;
}

bool start(Rig& rig, const SpawnOptions& opt) {
  if (!rig.startRelay(opt) || !rig.startPeer()) {
    std::fprintf(stderr, "the relay or nodra-peer did not start\n");
    return false;
  }
  // The relay's pools and caches come up with its first connections.
  sample(rig, Clock::now() + 10s, 20, 0ms, 5s);
  return true;
}

std::string relayLog(const Rig& rig, const char* part) {
  return test::readFile(rig.dir().file(std::string(part) + ".log"));
}

// Lines of the relay's log, counted by their text with numbers left out.
void reportLog(const char* part, const std::string& log) {
  std::vector<std::pair<std::string, int>> kinds;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(pos, nl - pos), shape;
    pos = nl + 1;
    // Numbers that stand alone (times, counts) become '#'.
    for (size_t i = 0; i < line.size();) {
      size_t j = i;
      while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) j++;
      bool alone = j > i && (i == 0 || !std::isalnum(static_cast<unsigned char>(line[i - 1]))) &&
                   (j == line.size() || !std::isalnum(static_cast<unsigned char>(line[j])));
      if (alone) {
        shape += '#';
        i = j;
      } else {
        shape += line[i++];
      }
    }
    auto it =
        std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == shape; });
    if (it == kinds.end())
      kinds.emplace_back(shape, 1);
    else
      it->second++;
  }
  for (const auto& [shape, n] : kinds)
    std::printf("%s: relay log: %d x \"%s\"\n", part, n, shape.c_str());
}

// 1. Silent connections beside a real client.
int silent(const Options& o) {
  Rig rig;
  if (!start(rig, relayOptions(o, rig, "silent"))) return 1;
  // The client alone is measured before the crowd comes and after it has
  // gone, both together the yardstick: the machine's speed drifts over the
  // seconds between.
  Samples alone = sample(rig, Clock::time_point::max(), o.samples, 20ms, 5s);
  std::printf("silent: real client alone, before: first byte %s\n", describe(alone).c_str());

  Stat a = statOf(rig.relayPid);
  Crowd crowd(rig.relayPort, o.crowd, {});
  int opened = o.crowd - crowd.failed;
  std::printf("silent: %d silent connections opened in %.2f s (%d failed)\n", opened,
              secondsSince(crowd.firstOpen, crowd.lastOpen), crowd.failed);
  // The real client while the whole crowd is held, until the first of it
  // may be closed.
  auto firstDue = crowd.firstOpen + seconds(o.greeting);
  std::this_thread::sleep_for(200ms);
  Stat b = statOf(rig.relayPid);
  Samples beside = sample(rig, firstDue - 500ms, 1 << 30, 20ms, 5s);
  Stat c = statOf(rig.relayPid);
  std::printf("silent: real client beside them: first byte %s\n", describe(beside).c_str());
  std::printf(
      "silent: relay rss %.0f -> %.0f KiB (%.2f KiB per silent connection), "
      "%.3f CPU-s while they were held (%.1f s)\n",
      a.rssKiB, b.rssKiB, (b.rssKiB - a.rssKiB) / std::max(opened, 1), c.cpu - b.cpu,
      secondsSince(crowd.lastOpen, Clock::now()));

  crowd.waitAllEnded(crowd.lastOpen + seconds(o.greeting + o.margin + 5));
  // The relay's clock starts at its accept, a moment before ours can.
  reportEnds("silent", crowd, opened, o.greeting, o.margin, o.greeting - 0.05);
  Samples after = sample(rig, Clock::time_point::max(), o.samples, 20ms, 5s);
  std::printf("silent: real client alone, after: first byte %s; relay %s\n",
              describe(after).c_str(), rig.relayRunning() ? "running" : "ended");
  alone.tried += after.tried;
  alone.ms.insert(alone.ms.end(), after.ms.begin(), after.ms.end());
  if (!alone.ms.empty() && !beside.ms.empty()) {
    std::printf(
        "silent: added by the crowd: median %+.2f ms, p99 %+.2f ms (against before and after "
        "together: median %.2f ms, p99 %.2f ms)\n",
        median(beside.ms) - median(alone.ms), quantile(beside.ms, 0.99) - quantile(alone.ms, 0.99),
        median(alone.ms), quantile(alone.ms, 0.99));
  }
  reportLog("silent", relayLog(rig, "silent"));
  return 0;
}

// A valid beginning of a ClientHello that declares 16380 bytes, the most one
// record can carry: the relay may keep all of it while it waits for the rest.
// The whole message would name app.test and be padded to its length.
std::string largeHelloRecord() {
  std::string body;
  body += "\x03\x03";                                          // legacy version
  body += std::string(32, '\x5a');                             // random
  body += '\x20' + std::string(32, '\x11');                    // session id
  body += std::string("\x00\x06\x13\x01\x13\x02\x13\x03", 8);  // cipher suites
  body += std::string("\x01\x00", 2);                          // compression: none
  std::string sni =
      std::string("\x00\x00", 2) + std::string("\x00\x0d\x00\x0b\x00\x00\x08", 7) + "app.test";
  size_t extLen = 16380 - body.size() - 2;
  size_t padLen = extLen - sni.size() - 4;
  body += static_cast<char>(extLen >> 8);
  body += static_cast<char>(extLen & 0xff);
  body += sni;
  body += std::string("\x00\x15", 2);  // padding
  body += static_cast<char>(padLen >> 8);
  body += static_cast<char>(padLen & 0xff);
  body += std::string(padLen, '\0');
  std::string msg = std::string("\x01\x00", 2) + static_cast<char>(body.size() >> 8) +
                    static_cast<char>(body.size() & 0xff) + body;
  return std::string("\x16\x03\x01", 3) + static_cast<char>(msg.size() >> 8) +
         static_cast<char>(msg.size() & 0xff) + msg;
}

// 2. Large unfinished ClientHellos, then nothing; twice, since memory that
// stays after the first crowd is either kept for reuse or lost, and the
// second crowd tells which.
int unfinished(const Options& o) {
  std::string record = largeHelloRecord();
  std::string part = record.substr(0, std::min<size_t>(o.sent, record.size() - 1));
  // Measured wrong if the relay could decide before its deadline.
  auto whole = relay::peekClientHello(record), begun = relay::peekClientHello(part);
  if (whole.state != relay::HelloPeek::State::found || whole.serverName != "app.test" ||
      begun.state != relay::HelloPeek::State::incomplete) {
    std::fprintf(stderr, "unfinished: the ClientHello is not what the relay would wait for\n");
    return 1;
  }
  Rig rig;
  if (!start(rig, relayOptions(o, rig, "unfinished"))) return 1;
  std::this_thread::sleep_for(1s);
  std::printf(
      "unfinished: each client sends %zu bytes of a %zu-byte ClientHello record, then nothing\n",
      part.size(), record.size());

  for (int round = 1; round <= 2; round++) {
    std::string label = "unfinished: crowd " + std::to_string(round);
    const char* l = label.c_str();
    Stat before = statOf(rig.relayPid);
    Crowd crowd(rig.relayPort, o.crowd, part);
    int opened = o.crowd - crowd.failed;
    auto firstDue = crowd.firstOpen + seconds(o.greeting);
    // Held ones stay until the deadline; those closed by then were turned
    // away at once.
    std::this_thread::sleep_until(std::min(crowd.lastOpen + 1s, firstDue - 500ms));
    Stat during = statOf(rig.relayPid);
    int held = crowd.open();
    std::printf(
        "%s: %d clients sent it in %.2f s (%d failed, %d could not send it all); the relay "
        "held %d and closed %d at once\n",
        l, opened, secondsSince(crowd.firstOpen, crowd.lastOpen), crowd.failed, crowd.unsent, held,
        opened - held);
    double peak = during.rssKiB;
    Samples beside;
    while (Clock::now() < firstDue - 500ms) {
      Samples one = sample(rig, firstDue - 500ms, 1, 100ms, 2s);
      beside.tried += one.tried;
      beside.ms.insert(beside.ms.end(), one.ms.begin(), one.ms.end());
      peak = std::max(peak, statOf(rig.relayPid).rssKiB);
    }
    std::printf(
        "%s: relay rss before %.0f KiB, while held %.0f KiB (peak %.0f KiB): %.2f KiB per "
        "held connection\n",
        l, before.rssKiB, during.rssKiB, peak, (during.rssKiB - before.rssKiB) / std::max(held, 1));
    std::printf("%s: real client while they were held: first byte %s\n", l,
                describe(beside).c_str());

    bool allEnded = crowd.waitAllEnded(crowd.lastOpen + seconds(o.greeting + o.margin + 5));
    reportEnds(l, crowd, held, o.greeting, o.margin, std::min(1.0, o.greeting));
    std::this_thread::sleep_for(1s);
    Stat after = statOf(rig.relayPid);
    std::this_thread::sleep_for(5s);
    Stat later = statOf(rig.relayPid);
    std::printf(
        "%s: relay rss after they were %s: %.0f KiB 1 s later, %.0f KiB 6 s later (%+.0f KiB "
        "against before)\n",
        l, allEnded ? "all closed" : "closed or given up on", after.rssKiB, later.rssKiB,
        later.rssKiB - before.rssKiB);
  }
  Samples afterwards = sample(rig, Clock::time_point::max(), 50, 20ms, 5s);
  std::printf("unfinished: real client after: first byte %s; relay %s\n",
              describe(afterwards).c_str(), rig.relayRunning() ? "running" : "ended");
  reportLog("unfinished", relayLog(rig, "unfinished"));
  return 0;
}

int openFilesOf(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    n++;
  }
  return n;
}

// 3. A flood against a relay with few descriptors, then released.
int flood(const Options& o) {
  Rig rig;
  SpawnOptions opt = relayOptions(o, rig, "flood");
  opt.openFiles = o.openFiles;
  if (!start(rig, opt)) return 1;
  Samples first = sample(rig, Clock::time_point::max(), 20, 20ms, 5s);
  std::printf("flood: relay allowed %d open files, %d open; real client before: first byte %s\n",
              o.openFiles, openFilesOf(rig.relayPid), describe(first).c_str());

  std::optional<Crowd> crowd;
  crowd.emplace(rig.relayPort, o.flood, std::string_view{});
  auto releaseAt = crowd->lastOpen + seconds(o.hold);
  std::this_thread::sleep_for(200ms);
  int fds = openFilesOf(rig.relayPid);
  Samples during = sample(rig, releaseAt, 1 << 30, 100ms, 1s);
  std::this_thread::sleep_until(releaseAt);
  int endedByRelay = static_cast<int>(crowd->endedAfter().size());
  std::printf(
      "flood: %d connections held %.1f s (opened in %.2f s, %d failed); the relay had %d "
      "files open; it closed %d of them; real client meanwhile: %s\n",
      o.flood - crowd->failed, o.hold, secondsSince(crowd->firstOpen, crowd->lastOpen),
      crowd->failed, fds, endedByRelay, describe(during).c_str());

  auto released = Clock::now();
  crowd.reset();
  int attempts = 0;
  std::optional<double> back;
  while (!back && Clock::now() < released + 60s) {
    attempts++;
    if (firstByteMs(rig.relayPort, rig.hello, 2s) >= 0) back = secondsSince(released, Clock::now());
    rig.backend.closeIdle();
  }
  if (back) {
    std::printf("flood: released; the real client got through %.3f s later (attempt %d)\n", *back,
                attempts);
  } else {
    std::printf("flood: released; the real client did not get through in 60 s (%d attempts)\n",
                attempts);
  }
  Samples after = sample(rig, Clock::time_point::max(), 50, 20ms, 5s);
  bool running = rig.relayRunning();
  std::printf("flood: real client after: first byte %s; relay %s, %d files open\n",
              describe(after).c_str(), running ? "running" : "ended",
              running ? openFilesOf(rig.relayPid) : 0);
  if (!running) std::printf("flood: relay-server wait status %d\n", rig.relayStatus);
  reportLog("flood", relayLog(rig, "flood"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    double v = std::atof(argv[i + 1]);
    if (k == "--only") only = argv[i + 1];
    if (k == "--crowd") o.crowd = static_cast<int>(v);
    if (k == "--flood") o.flood = static_cast<int>(v);
    if (k == "--open-files") o.openFiles = static_cast<int>(v);
    if (k == "--greeting") o.greeting = v;
    if (k == "--margin") o.margin = v;
    if (k == "--hold") o.hold = v;
    if (k == "--samples") o.samples = std::max(1, static_cast<int>(v));
    if (k == "--sent") o.sent = std::max(6, static_cast<int>(v));
  }
  // The crowds' descriptors are ours as well as the relay's.
  relay::raiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  auto want = [&](const char* part) { return only.empty() || only == part; };
  int rc = 0;
  if (want("silent")) rc |= silent(o);
  if (want("unfinished")) rc |= unfinished(o);
  if (want("flood")) rc |= flood(o);
  return rc;
}
