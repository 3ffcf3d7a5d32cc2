#include "daemon/janitor.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "store/etcd_member.h"
#include "store/etcd_mirror.h"
#include "store/etcd_state.h"

namespace nodra {
namespace {

using Clock = std::chrono::steady_clock;

// Whether something accepts TCP connections at hostPort ("HOST:PORT", an
// IPv6 host in brackets) within limit.
bool answers(const std::string& hostPort, std::chrono::milliseconds limit) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool up = false;
  if (fd >= 0) {
    if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
      up = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      up = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return up;
}

struct Janitor {
  const relayd& d;
  const store::EtcdMirror& mirror;
  store::EtcdMember& member;
  JanitorTimes times;
  std::map<std::string, Clock::time_point> dead;    // since when, by ID
  std::map<std::string, Clock::time_point> cutOff;  // found alive at, by ID
  std::set<std::string> tidied;                   // dead members whose names are done

  void round(const Context& ctx) {
    // Asked of etcd only while the copy shows nobody holding the lock: an
    // idle set does not poll.
    const std::string holder = mirror.janitor();
    bool mine = holder == member.id();
    if (holder.empty() && member.lease() != 0) {
      mine = d.store.Etcd->holdJanitor(member.id(), member.lease()).value_or(false);
    }
    if (!mine) {
      // Another member's work, or nobody's while etcd is away; a janitor
      // that comes back starts over.
      dead.clear();
      cutOff.clear();
      tidied.clear();
      return;
    }
    const auto live = mirror.liveMembers();
    for (const auto& [id, addresses] : mirror.addressesByMember()) {
      if (id == member.id() || std::find(live.begin(), live.end(), id) != live.end()) {
        dead.erase(id);
        cutOff.erase(id);
        tidied.erase(id);
        continue;
      }
      if (tidied.contains(id)) continue;
      auto since = dead.find(id);
      if (since == dead.end()) {
        if (auto seen = cutOff.find(id);
            seen != cutOff.end() && Clock::now() - seen->second < times.recheck) {
          continue;
        }
        if (auto f = mirror.lastForwardAddressOf(id); f && answers(*f, times.probe)) {
          cutOff[id] = Clock::now();  // cut off from etcd, not gone
          continue;
        }
        cutOff.erase(id);
        if (!takeOffOwnName(ctx, addresses)) continue;
        since = dead.emplace(id, Clock::now()).first;
      }
      if (Clock::now() - since->second >= times.grace && unpointNamesOf(ctx, id, addresses)) {
        tidied.insert(id);
      }
    }
  }

  bool takeOffOwnName(const Context& ctx, const std::vector<std::string>& addresses) {
    const std::string& name = d.cfg.Name;
    Cloudflare cf = d.cfFor(name);
    bool done = true;
    for (std::string_view type : {"A", "AAAA"}) {
      auto these = ofType(type, addresses);
      if (these.empty()) continue;
      if (auto r = cf.RemoveAddresses(ctx, name, type, these); !r) {
        d.logger.warn("{}: a gone member's {} record could not be taken away: {}", name, type,
                      r.error().message());
        done = false;
      }
    }
    if (done) {
      d.logger.log("a member of the set is gone: {} no longer points at {}", name,
                   fmt::join(addresses, ", "));
    }
    return done;
  }

  // The names the dead member pointed last that nobody holds now. Only the
  // records holding its addresses go, and its note only while it is still
  // its own: a nodra that comes back at another member this very moment
  // keeps what that member points.
  bool unpointNamesOf(const Context& ctx, const std::string& id,
                      const std::vector<std::string>& addresses) {
    bool done = true;
    for (const std::string& name : mirror.namesPointedBy(id)) {
      if (mirror.ownerOf(name)) continue;  // back at another member, which points it
      Cloudflare cf = d.cfFor(name);
      Result<> r;
      for (std::string_view type : {"A", "AAAA"}) {
        if (auto these = ofType(type, addresses); r && !these.empty()) {
          r = cf.RemoveAddresses(ctx, name, type, these);
        }
      }
      if (r) r = d.store.Etcd->forgetPointedBy(name, id);
      if (!r) {
        d.logger.warn("{}: the records a gone member left could not be taken away: {}", name,
                      r.error().message());
        done = false;
        continue;
      }
      d.logger.log("{} no longer points at a gone member of the set", name);
    }
    return done;
  }
};

}  // namespace

void runJanitor(const relayd& d, const store::EtcdMirror& mirror, store::EtcdMember& member,
                const Context& ctx, JanitorTimes times) {
  Janitor j{d, mirror, member, times, {}, {}};
  while (ctx.sleep(times.round)) {
    Context step = ctx.withTimeout(std::chrono::minutes(2));
    j.round(step);
    step.cancel();
  }
}

}  // namespace nodra
