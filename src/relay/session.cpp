// Control sessions: the nodra's long-lived connection, its checker, pings,
// blocks, and the presence file.
#include <algorithm>
#include <future>
#include <unordered_set>

#include "identity/identity.h"
#include "relay/server_impl.h"
#include "relay/state.h"
#include "store/etcd_member.h"
#include "store/etcd_mirror.h"

namespace nodra::relay {

using namespace std::chrono_literals;

namespace {
constexpr std::string_view kHeldText =
    "From outside is switched off for this nodra on the relay, by whoever keeps it";
}

void Server::Impl::raiseGone(Session& sess) {
  sess.gone = true;
  for (auto& w : sess.waiters) wake(w);
}

void Server::Impl::drop(const std::string& name, std::shared_ptr<Session> sess) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mu);
    if (auto it = nodras.find(name); it != nodras.end()) old = it->second;
    if (sess) {
      nodras[name] = sess;
    } else {
      nodras.erase(name);
    }
    if (old) raiseGone(*old);
  }
  if (old) asio::post(old->ex, [old] { old->conn->close(); });
}

std::string Server::Impl::connectedAs(const std::string& fp) {
  {
    std::lock_guard lock(mu);
    for (const auto& [name, sess] : nodras) {
      if (sess->nodra.Fingerprint == fp) return name;
    }
  }
  // In a set the nodra may hold its session at another member.
  return s.Mirror ? s.Mirror->nameHeldBy(fp) : "";
}

namespace {
void writePresence(Server::Impl& m) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(m.mu);
    for (const auto& [name, sess] : m.nodras) names.push_back(name);
  }
  if (auto r = state::writeNow(m.s.Store, names); !r) {
    m.warnf("who is connected could not be written: {}", r.error().message());
  }
}
}  // namespace

// The names are collected on the presence strand, right before the write, so
// two reports due at once never leave an older one behind.
awaitable<void> Server::Impl::sayNow() {
  co_await offload(presence, [this] {
    writePresence(*this);
    return true;
  });
}

// A session began or ended. During a reconnect storm thousands of sessions
// start within seconds, and now.json names every one of them: written for
// each, the file would cost the square of the nodras. The first change
// schedules one write a moment later, on the presence strand, and the
// changes that come meanwhile ride on it: now.json is written at most five
// times a second, and never later than that moment after a change.
void Server::Impl::presenceChanged() {
  constexpr auto kGather = std::chrono::milliseconds(200);
  if (presenceDue.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(presence, kGather);
  timer->async_wait([this, timer](const asio::error_code&) {
    // Cleared before the names are taken: a change after this asks again.
    presenceDue = false;
    writePresence(*this);
  });
}

void Server::Impl::sayNowBlocking() {
  std::promise<void> done;
  asio::post(presence, [this, &done] {
    writePresence(*this);
    done.set_value();
  });
  done.get_future().wait();
}

awaitable<Result<>> Server::Impl::send(std::shared_ptr<Session> sess, Open msg) {
  std::string line = encodeLine(msg);
  co_return co_await sess->conn->writeWithin(line, 15s);
}

awaitable<void> Server::Impl::control(std::shared_ptr<Conn> conn, std::string fp, Hello h) {
  auto found = co_await byFingerprint(fp);
  if (!found || !*found) {
    std::string text = found
                           ? "this nodra has not joined this relay; join it again with a join code"
                           : unreadableText(found.error());
    co_await problem(conn, std::move(text));
    conn->close();
    co_return;
  }
  auto& rec = *found;
  std::string name = CleanName(h.Name);
  if (name != rec->Name) {
    std::string text =
        fmt::format("this nodra joined as {} and is now called {}; join again with a new code",
                    rec->Name, name);
    co_await problem(conn, text);
    conn->close();
    co_return;
  }

  bool outsideOn = h.Outside && !rec->Held;
  std::string held = rec->Held ? std::string(kHeldText) : "";
  // In a set the name may still point at the member that held the session
  // before: this one points it here.
  const bool moved = outsideOn && rec->Outside && s.Mirror && s.Member &&
                     !s.Mirror->pointedBy(name).empty() &&
                     s.Mirror->pointedBy(name) != s.Member->id();
  if (outsideOn != rec->Outside || moved) {
    if (s.Records != nullptr) {
      auto pointing = [this, outsideOn, n = rec->Name] {
        Context ctx = Context().withTimeout(240s);
        return outsideOn ? s.Records->Point(ctx, n) : s.Records->Unpoint(ctx, n);
      };
      auto r = co_await offload(recordsPool.get_executor(), std::move(pointing));
      if (!r && outsideOn) {
        std::string text = "the name could not be pointed at the relay: " + r.error().message();
        co_await problem(conn, text);
        conn->close();
        co_return;
      }
      if (!r) warnf("{}: its record could not be taken away: {}", name, r.error().message());
    }
    auto setting = [this, fp, outsideOn] {
      state::setOutside(s.Store, fp, outsideOn);
      return true;
    };
    co_await offload(storePool.get_executor(), std::move(setting));
    rec->Outside = outsideOn;
  }

  auto sess = std::make_shared<Session>(co_await asio::this_coro::executor);
  sess->nodra = *rec;
  sess->conn = conn;
  drop(rec->Name, sess);

  Reply ok{.OK = true, .Name = rec->Name, .Held = held};
  if (!co_await reply(conn, ok)) {
    {
      std::lock_guard lock(mu);
      if (auto it = nodras.find(rec->Name); it != nodras.end() && it->second == sess) {
        nodras.erase(it);
        raiseGone(*sess);
      }
    }
    conn->close();
    co_return;
  }
  presenceChanged();
  counters::add(counters::Counter::SessionsStarted);
  logf("{} connected (from outside: {})", name, sess->nodra.Outside);
  // Our own record layer carries the session from here on, and OpenSSL's
  // connection object goes: idle sessions are most of the relay's memory.
  conn->takeOverRecords();

  // The rest of the session runs as a task of its own, so that the frames
  // of the connection's start (handle, nodraConn, this one) are freed: idle
  // sessions are most of the relay's memory.
  {
    std::lock_guard lock(wgMu);
    wg++;
  }
  asio::co_spawn(sess->ex, running(sess), [this](std::exception_ptr) { wgDone(); });
}

awaitable<void> Server::Impl::running(std::shared_ptr<Session> sess) {
  const std::string& name = sess->nodra.Name;
  std::shared_ptr<Conn> conn = sess->conn;
  if (s.Member) {
    // Claimed over any older claim: a session of this nodra at another
    // member of the set ends when that member sees it.
    auto claiming = [this, name, fp = sess->nodra.Fingerprint] {
      return s.Member->claim(name, fp);
    };
    auto made = co_await offload(storePool.get_executor(), std::move(claiming));
    sess->claim = made.value_or(0);
    sess->claimed = true;
    endIfTakenOver(sess);
  }
  Server::Duration interval = ping();
  sess->interval = interval;
  sess->nextPing = std::chrono::steady_clock::now() + interval;
  scheduleCheck(sess, sess->nextPing);

  auto readLimit = 3 * interval + 15s;
  for (;;) {
    conn->setReadDeadline(std::chrono::steady_clock::now() + readLimit);
    auto line = co_await conn->readLine();
    Say say;
    if (!line || !decodeLine(*line, say)) break;
    if (std::string addr = canonicalAddress(say.Block); !say.Block.empty() && !addr.empty()) {
      // Clamped as seconds, before any conversion: a time far outside the
      // clock's range (the most negative number, say) must not overflow.
      Time limit = now().addSeconds(24 * 3600);
      int64_t until = std::clamp<int64_t>(say.Until, 0, limit.unixSeconds() + 1);
      Time end = Time::fromUnix(until);
      if (end > limit) end = limit;
      {
        std::lock_guard lock(mu);
        blocked[name][addr] = end;
      }
      CivilTime c = end.local().civil();
      logf("{}: {} blocked until {:02d}:{:02d}", name, addr, c.hour, c.minute);
    }
    if (std::string addr = canonicalAddress(say.Unblock); !say.Unblock.empty() && !addr.empty()) {
      {
        std::lock_guard lock(mu);
        if (auto b = blocked.find(name); b != blocked.end()) {
          b->second.erase(addr);
          if (b->second.empty()) blocked.erase(b);
        }
      }
      logf("{}: {} unblocked", name, addr);
    }
  }

  // The checker stops before the session leaves the map, and the session
  // leaves the map (raising gone) before its connection is closed.
  sess->stop = true;
  sess->tick.cancel();
  while (!sess->checkerEnded) co_await sess->checkerDone.async_wait(nothrow);
  {
    std::lock_guard lock(mu);
    if (auto it = nodras.find(name); it != nodras.end() && it->second == sess) {
      nodras.erase(it);
      raiseGone(*sess);
    }
  }
  conn->close();
  presenceChanged();
  counters::add(counters::Counter::SessionsEnded);
  logf("{} disconnected", name);
  if (s.Member) {
    asio::post(storePool, [this, name, claim = sess->claim] { s.Member->release(name, claim); });
  }
}

namespace {
void endChecker(Session& sess) {
  sess.checkerEnded = true;
  sess.checkerDone.cancel();
}
}  // namespace

void Server::Impl::scheduleCheck(std::shared_ptr<Session> sess,
                                 std::chrono::steady_clock::time_point at) {
  sess->tick.expires_at(at);
  // Also run when the tick is cancelled: a change of the record asks for a
  // check before its time.
  sess->tick.async_wait([this, sess](const asio::error_code&) {
    if (sess->stop) return endChecker(*sess);
    sess->recheck = false;
    asio::co_spawn(sess->ex, check(sess), [this, sess](std::exception_ptr e, bool again) {
      if (e || !again || sess->stop) return endChecker(*sess);
      const auto now = std::chrono::steady_clock::now();
      if (now >= sess->nextPing) sess->nextPing += sess->interval;
      // A change that came during the round may not have been seen by it.
      scheduleCheck(sess, sess->recheck ? now : sess->nextPing);
    });
  });
}

void Server::Impl::changed(const std::vector<std::string>& fingerprints,
                           const std::vector<std::string>& names) {
  const std::unordered_set<std::string_view> changedFps(fingerprints.begin(), fingerprints.end());
  std::vector<std::shared_ptr<Session>> records, claims;
  {
    std::lock_guard lock(mu);
    for (const std::string& name : names) {
      if (auto it = nodras.find(name); it != nodras.end()) claims.push_back(it->second);
    }
    if (!changedFps.empty()) {
      for (const auto& [name, sess] : nodras) {
        if (changedFps.contains(sess->nodra.Fingerprint)) records.push_back(sess);
      }
    }
  }
  for (auto& sess : records) {
    asio::post(sess->ex, [sess] {
      sess->recheck = true;
      sess->tick.cancel();
    });
  }
  for (auto& sess : claims) {
    asio::post(sess->ex, [this, sess] {
      endIfTakenOver(sess);
      repointIfMoved(sess);
    });
  }
}

bool Server::Impl::takenOver(const Session& sess) const {
  if (!sess.claimed || !s.Mirror || !s.Member) return false;
  auto owner = s.Mirror->ownerOf(sess.nodra.Name);
  return owner && owner->member != s.Member->id() && owner->revision > sess.claim;
}

void Server::Impl::endIfTakenOver(const std::shared_ptr<Session>& sess) {
  if (sess->movedAway || !takenOver(*sess)) return;
  sess->movedAway = true;
  logf("{} connected at another relay of the set", sess->nodra.Name);
  sess->conn->close();
}

bool Server::Impl::pointedElsewhere(const Session& sess) {
  if (!s.Mirror || !s.Member || s.Records == nullptr || sess.movedAway || sess.stop) return false;
  {
    std::lock_guard lock(mu);
    if (!sess.nodra.Outside || sess.nodra.Held || sess.gone) return false;
  }
  const std::string by = s.Mirror->pointedBy(sess.nodra.Name);
  return !by.empty() && by != s.Member->id();
}

void Server::Impl::repointIfMoved(const std::shared_ptr<Session>& sess) {
  if (sess->repointing || !pointedElsewhere(*sess)) return;
  sess->repointing = true;
  {
    std::lock_guard lock(wgMu);
    wg++;
  }
  asio::co_spawn(sess->ex, repoint(sess), [this](std::exception_ptr) { wgDone(); });
}

// Another member changed the name's records after this one did: a late
// change of a member the session has left, which this one undoes. Not at
// once: a member that pointed the name because it is taking the session
// over claims it a moment later, and then this session ends instead.
awaitable<void> Server::Impl::repoint(std::shared_ptr<Session> sess) {
  asio::steady_timer pause(sess->ex, 2s);
  co_await pause.async_wait(nothrow);
  if (pointedElsewhere(*sess) && !takenOver(*sess)) {
    auto pointing = [this, name = sess->nodra.Name] {
      Context ctx = Context().withTimeout(240s);
      return s.Records->Point(ctx, name);
    };
    auto r = co_await offload(recordsPool.get_executor(), std::move(pointing));
    if (!r) {
      warnf("{}: its name could not be pointed back at this relay: {}", sess->nodra.Name,
            r.error().message());
    }
  }
  sess->repointing = false;
}

// One round of the checker: false when the session is to end.
awaitable<bool> Server::Impl::check(std::shared_ptr<Session> sess) {
  const std::string& name = sess->nodra.Name;
  auto found = co_await byFingerprint(sess->nodra.Fingerprint);
  if (sess->stop) co_return false;
  // A state that cannot be read now removes nobody: the session goes on as
  // it stands, pinged as usual, until a read tells otherwise.
  if (found) {
    const std::optional<Nodra>& rec = *found;
    if (!rec || rec->Name != name) {
      logf("{} is no longer admitted", name);
      sess->conn->close();
      co_return false;
    }
    bool wasHeld;
    {
      std::lock_guard lock(mu);
      wasHeld = sess->nodra.Held;
      sess->nodra.Group = rec->Group;
      sess->nodra.Held = rec->Held;
    }
    if (wasHeld != rec->Held) {
      logf("{}: From outside held off on the relay: {}", name, rec->Held);
      sess->conn->close();
      co_return false;
    }
  }
  Open ping{.Ping = true};
  if (!co_await send(sess, ping)) {
    sess->conn->close();
    co_return false;
  }
  co_return true;
}

}  // namespace nodra::relay
