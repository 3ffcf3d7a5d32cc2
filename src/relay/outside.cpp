// Outside connections, the rendezvous with a nodra's data connection, nodras
// dialling each other, and the splice that copies between two connections.
#include <openssl/rand.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "identity/identity.h"
#include "relay/server_impl.h"
#include "store/etcd_member.h"

namespace nodra::relay {

using namespace std::chrono_literals;

namespace {

// 32 hex digits. In a set the first 8 are the member's ID, so that a data
// connection landing at another member is forwarded to this one; 96 random
// bits remain.
std::string makeToken(const std::string& member) {
  unsigned char b[16];
  const size_t random = member.empty() ? sizeof b : sizeof b - member.size() / 2;
  if (RAND_bytes(b, static_cast<int>(random)) != 1) return "";
  return member + hexLower(b, random);
}

constexpr size_t kBulk = 32 * 1024;

// One direction: read what is there (a large read, many TLS records), write
// it with one call, and hold the buffer only while data flows.
awaitable<void> pump(std::shared_ptr<Conn> src, std::shared_ptr<Conn> dst, std::shared_ptr<Conn> a,
                     std::shared_ptr<Conn> b, counters::Counter carried) {
  char* buf = nullptr;
  for (;;) {
    if (buf == nullptr) buf = Buffers::take();
    auto n = src->tryRead(buf, Buffers::kSize);
    if (!n) break;
    // What reading made the source send (a key update's answer) leaves
    // before more is read, so it cannot pile up.
    if (src->hasPendingOutput() && !co_await src->flushPending()) break;
    if (*n == 0) {
      Buffers::give(buf);
      buf = nullptr;
      dst->trim();
      if (!co_await src->waitReadable()) break;
      continue;
    }
    // Bulk flows: the TLS side seals and opens its records itself from now
    // on. Not earlier, since setting that up costs more than the copies it
    // saves on a short exchange.
    if (*n >= kBulk) {
      src->takeOverRecords();
      dst->takeOverRecords();
    }
    if (!co_await dst->write(std::string_view(buf, *n))) break;
    counters::add(carried, *n);
  }
  Buffers::give(buf);
  // No close alert of our own: what a spliced connection carries is another
  // party's stream, which ends in its own way (the client's TLS, say), and
  // the alert would cost a write per connection for nothing.
  a->close(false);
  b->close(false);
}

}  // namespace

awaitable<void> splice(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b) {
  using namespace asio::experimental::awaitable_operators;

  a->carryBulk();
  b->carryBulk();
  co_await (pump(b, a, a, b, counters::Counter::BytesFromNodra) &&
            pump(a, b, a, b, counters::Counter::BytesToNodra));
}

awaitable<Result<std::shared_ptr<Conn>>> Server::Impl::open(std::shared_ptr<Session> sess,
                                                            std::string kind, std::string from) {
  std::string token = makeToken(s.Member ? s.Member->id() : "");
  if (token.empty()) co_return fail("no random token could be made");
  auto w = std::make_shared<Waiting>(co_await asio::this_coro::executor);
  w->fp = sess->nodra.Fingerprint;
  w->session = sess;
  {
    std::lock_guard lock(mu);
    pending[token] = w;
    sess->waiters.push_back(w);
  }

  Open request{.Open = token, .Kind = kind, .From = from};
  auto here = co_await asio::this_coro::executor;
  auto sending = send(sess, request);
  // The session's connection is used only on its own loop.
  auto sent = sess->ex == here
                  ? co_await std::move(sending)
                  : co_await asio::co_spawn(sess->ex, std::move(sending), asio::use_awaitable);
  if (sent) {
    auto deadline = std::chrono::steady_clock::now() + answer();
    w->timer.expires_at(deadline);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (w->conn || sess->gone) break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      co_await w->timer.async_wait(nothrow);
    }
  }

  // Once the token is out of pending nothing can be delivered any more; a
  // connection that came in the meantime is ours to use or close.
  std::shared_ptr<Conn> conn;
  bool gone;
  {
    std::lock_guard lock(mu);
    pending.erase(token);
    std::erase(sess->waiters, w);
    conn = std::move(w->conn);
    gone = sess->gone;
  }
  if (!sent) {
    if (conn) conn->close();
    co_return fail(sent.error());
  }
  if (conn) {
    // The data connection was accepted on any loop: from now on it is driven
    // here, beside the connection it will be spliced with.
    conn->moveTo(here, &loopOf(here).conns);
    co_return conn;
  }
  if (gone) co_return fail("the nodra went");
  co_return fail("the nodra did not answer");
}

awaitable<void> Server::Impl::outside(std::shared_ptr<Conn> conn, std::string name,
                                      std::string recorded) {
  std::string addr = conn->clientAddress();
  std::string from = conn->remoteAddress();
  co_await admitOutside(std::move(conn), std::move(name), std::move(recorded), std::move(from),
                        std::move(addr), true);
}

awaitable<void> Server::Impl::admitOutside(std::shared_ptr<Conn> conn, std::string name,
                                           std::string recorded, std::string from, std::string addr,
                                           bool mayForward) {
  int limit = s.PerAddress > 0 ? s.PerAddress : 16;
  // Another member's name: this member's own limits apply first, the
  // holder's after.
  std::optional<std::string> elsewhere = mayForward ? memberHolding(name) : std::nullopt;
  std::shared_ptr<Session> sess;
  std::optional<counters::Counter> refused;
  {
    std::lock_guard lock(mu);
    auto it = nodras.find(name);
    const bool here = it != nodras.end() && it->second->nodra.Outside;
    if (it != nodras.end()) elsewhere.reset();
    if (here || elsewhere) {
      auto f = fromAddr.find(addr);
      int waiting = f == fromAddr.end() ? 0 : f->second;
      refused = waiting < limit ? admit(name, addr) : counters::Counter::RefusedPerAddress;
      if (!refused) {
        fromAddr[addr]++;
        if (here) sess = it->second;
      } else {
        elsewhere.reset();
      }
    } else {
      refused = it != nodras.end() ? counters::Counter::RefusedOutsideOff
                                   : counters::Counter::RefusedNoSuchNodra;
    }
  }
  if (refused) counters::add(*refused);
  auto done = [this, &addr] {
    std::lock_guard lock(mu);
    if (auto f = fromAddr.find(addr); f != fromAddr.end() && --f->second < 1) fromAddr.erase(f);
  };
  if (elsewhere) {
    Hello h{.Op = "forward", .Name = name, .Kind = "outside", .From = from};
    auto other = co_await forwardTo(std::move(*elsewhere), std::move(h), std::move(recorded));
    done();
    if (!other) {
      counters::add(counters::Counter::RefusedMemberUnreachable);
      logf("an outside connection for {} was dropped: {}", name, other.error().message());
      conn->close();
      co_return;
    }
    counters::add(counters::Counter::OutsideSpliced);
    co_await splice(conn, *other);
    co_return;
  }
  if (!sess) {
    conn->close();
    co_return;
  }

  auto data = co_await open(sess, "outside", from);
  done();
  if (!data) {
    counters::add(counters::Counter::RefusedNoAnswer);
    conn->close();
    co_return;
  }
  conn->clearDeadlines();
  if (!recorded.empty() && !co_await (*data)->write(recorded)) {
    (*data)->close();
    conn->close();
    co_return;
  }
  counters::add(counters::Counter::BytesToNodra, recorded.size());
  std::string().swap(recorded);
  counters::add(counters::Counter::OutsideSpliced);
  co_await splice(conn, *data);
}

awaitable<void> Server::Impl::dial(std::shared_ptr<Conn> conn, std::string fp, Hello h,
                                   bool mayForward) {
  auto found = co_await byFingerprint(fp);
  if (!found || !*found) {
    std::string text =
        found ? "this nodra has not joined this relay" : unreadableText(found.error());
    co_await problem(conn, std::move(text));
    conn->close();
    co_return;
  }
  auto& rec = *found;
  std::string target = CleanName(h.Name);
  std::shared_ptr<Session> sess;
  {
    std::lock_guard lock(mu);
    auto it = nodras.find(target);
    if (it != nodras.end() && it->second->nodra.Group == rec->Group) sess = it->second;
  }
  if (!sess && target != rec->Name && mayForward) {
    if (auto member = memberHolding(target)) {
      Hello onward{.Op = "forward", .Name = target, .Kind = "dial", .Fingerprint = fp};
      co_await forwardAndSplice(conn, std::move(*member), std::move(onward), "");
      co_return;
    }
  }
  if (!sess || target == rec->Name) {
    std::string text = target + " is not connected to this relay";
    co_await problem(conn, text);
    conn->close();
    co_return;
  }
  auto data = co_await open(sess, "site", rec->Name);
  if (!data) {
    std::string text = target + ": " + data.error().message();
    co_await problem(conn, text);
    conn->close();
    co_return;
  }
  Reply ok{.OK = true, .Name = target};
  if (!co_await reply(conn, ok)) {
    (*data)->close();
    conn->close();
    co_return;
  }
  conn->clearDeadlines();
  co_await splice(conn, *data);
}

}  // namespace nodra::relay
