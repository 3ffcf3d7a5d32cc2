// Nodra connections: the TLS handshake with the nodra's own certificate, its
// hello, and the one-off ops join, leave, nodras and data.
#include <algorithm>

#include "identity/identity.h"
#include "relay/server_impl.h"
#include "relay/state.h"
#include "store/etcd_mirror.h"

namespace nodra::relay {

using namespace std::chrono_literals;

awaitable<Result<std::optional<Nodra>>> Server::Impl::byFingerprint(const std::string& fp) {
  // A set's copy answers at once for the nodras it knows; one it does not
  // know may have joined a moment ahead of the watch, so etcd is asked.
  if (s.Mirror) {
    if (auto known = s.Mirror->byFingerprint(fp); known && *known) co_return known;
  }
  auto work = [this, fp] { return state::byFingerprint(s.Store, fp); };
  auto rec = co_await offload(storePool.get_executor(), std::move(work));
  noteStoreRead(rec ? nullptr : &rec.error());
  co_return rec;
}

std::string unreadableText(const Error& e) {
  return e.isKind(store::kEtcdFault) ? kEtcdAwayText : kUnreadableText;
}

// Every checker reads the state each round, so one fault would otherwise be
// logged once per connected nodra.
void Server::Impl::noteStoreRead(const Error* fault) {
  std::string now = fault != nullptr ? fault->message() : "";
  {
    std::lock_guard lock(faultMu);
    if (now == storeFault) return;
    storeFault = now;
  }
  if (!now.empty()) {
    warnf("the state cannot be read; nodras keep their sessions: {}", now);
  } else {
    logf("the state can be read again");
  }
}

awaitable<Result<>> Server::Impl::reply(std::shared_ptr<Conn> conn, Reply r) {
  // Named, not temporary: g++ 12 mishandles class temporaries in co_await.
  std::string line = encodeLine(r);
  co_return co_await conn->writeWithin(line, 15s);
}

awaitable<Result<>> Server::Impl::problem(std::shared_ptr<Conn> conn, std::string text) {
  Reply r;
  r.Problem = std::move(text);
  co_return co_await reply(std::move(conn), std::move(r));
}

awaitable<void> Server::Impl::nodraConn(std::shared_ptr<Conn> conn) {
  auto hs = co_await conn->handshake();
  if (!hs) {
    counters::add(counters::Counter::NodraHandshakesFailed);
    conn->close();
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned protoLen = 0;
  SSL_get0_alpn_selected(conn->ssl(), &proto, &protoLen);
  X509* cert = SSL_get0_peer_certificate(conn->ssl());
  if (std::string_view(reinterpret_cast<const char*>(proto), protoLen) != kAlpn ||
      cert == nullptr) {
    conn->close();
    co_return;
  }
  std::string fp = Fingerprint(cert);

  auto line = co_await conn->readLine();
  Hello h;
  if (!line || !decodeLine(*line, h)) {
    conn->close();
    co_return;
  }

  // A data or dial connection may come to carry bulk data, and a control
  // session lives long: their records may be taken over later. Every other
  // forgets at once what a take-over would need.
  if (h.Op != "data" && h.Op != "dial" && h.Op != "control" && h.Op != "forward") {
    conn->keepRecordsWithOpenSSL();
  }
  if (h.Op == "join") {
    co_await join(conn, std::move(fp), std::move(h));
  } else if (h.Op == "leave") {
    co_await leave(conn, std::move(fp));
  } else if (h.Op == "nodras") {
    co_await listNodras(conn, std::move(fp));
  } else if (h.Op == "data") {
    co_await data(conn, std::move(fp), std::move(h.ID));
  } else if (h.Op == "control") {
    co_await control(conn, std::move(fp), std::move(h));
  } else if (h.Op == "dial") {
    co_await dial(conn, std::move(fp), std::move(h));
  } else if (h.Op == "forward" && s.Mirror) {
    co_await forwarded(conn, std::move(fp), std::move(h));
  } else {
    co_await problem(conn, "not a thing this relay does");
    conn->close();
  }
}

awaitable<void> Server::Impl::join(std::shared_ptr<Conn> conn, std::string fp, Hello h) {
  auto work = [this, fp, h] {
    return state::joinUnless(s.Store, h.Code, fp, h.Name,
                             [this](const std::string& f) { return connectedAs(f); });
  };
  auto rec = co_await offload(storePool.get_executor(), std::move(work));
  if (!rec) {
    logf("join refused ({}, {}): {}", Short(fp), CleanName(h.Name), rec.error().message());
    // Named, not temporary: g++ 12 mishandles class temporaries in co_await.
    std::string text =
        rec.error().isKind(store::kEtcdFault) ? kEtcdAwayText : rec.error().message();
    co_await problem(conn, std::move(text));
  } else {
    logf("{} joined ({})", rec->Name, Short(fp));
    Reply ok{.OK = true, .Name = rec->Name};
    co_await reply(conn, ok);
  }
  conn->close();
}

awaitable<void> Server::Impl::leave(std::shared_ptr<Conn> conn, std::string fp) {
  auto found = co_await byFingerprint(fp);
  if (!found) {
    // Not "OK": the nodra would forget a membership the relay still holds.
    std::string text = unreadableText(found.error());
    co_await problem(conn, std::move(text));
    conn->close();
    co_return;
  }
  if (auto& rec = *found) {
    auto removal = [this, fp] {
      state::remove(s.Store, fp);
      return true;
    };
    co_await offload(storePool.get_executor(), std::move(removal));
    if (rec->Outside && s.Records != nullptr) {
      auto unpoint = [this, name = rec->Name] {
        (void)s.Records->Unpoint(Context(), name);
        return true;
      };
      co_await offload(recordsPool.get_executor(), std::move(unpoint));
    }
    drop(rec->Name, nullptr);
    logf("{} left", rec->Name);
  }
  Reply ok{.OK = true};
  co_await reply(conn, ok);
  conn->close();
}

awaitable<void> Server::Impl::listNodras(std::shared_ptr<Conn> conn, std::string fp) {
  auto found = co_await byFingerprint(fp);
  if (!found || !*found) {
    std::string text =
        found ? "this nodra has not joined this relay" : unreadableText(found.error());
    co_await problem(conn, std::move(text));
    conn->close();
    co_return;
  }
  const Nodra& rec = **found;
  Reply r{.OK = true};
  {
    std::lock_guard lock(mu);
    for (const auto& [name, sess] : nodras) {
      if (sess->nodra.Fingerprint != fp && sess->nodra.Group == rec.Group) {
        r.Nodras.push_back(Peer{name, sess->nodra.Fingerprint});
      }
    }
  }
  if (s.Mirror) {
    // A set: those whose sessions other members hold count too.
    for (auto& [name, holder] : s.Mirror->heldNames()) {
      if (holder == fp) continue;
      auto other = s.Mirror->byFingerprint(holder);
      if (!other || !*other || (*other)->Group != rec.Group || (*other)->Name != name) continue;
      r.Nodras.push_back(Peer{std::move(name), std::move(holder)});
    }
  }
  std::sort(r.Nodras.begin(), r.Nodras.end(),
            [](const Peer& a, const Peer& b) { return a.Name < b.Name; });
  r.Nodras.erase(std::unique(r.Nodras.begin(), r.Nodras.end(),
                             [](const Peer& a, const Peer& b) { return a.Name == b.Name; }),
                 r.Nodras.end());
  co_await reply(conn, r);
  conn->close();
}

awaitable<void> Server::Impl::data(std::shared_ptr<Conn> conn, std::string fp, std::string id) {
  if (deliver(conn, fp, id)) co_return;
  // In a set the token tells which member's Open it answers.
  if (auto member = memberOfToken(id)) {
    Hello h{.Op = "forward", .ID = std::move(id), .Kind = "data", .Fingerprint = std::move(fp)};
    co_await forwardAndSplice(conn, std::move(*member), std::move(h), "");
    co_return;
  }
  conn->close();
}

bool Server::Impl::deliver(std::shared_ptr<Conn> conn, const std::string& fp,
                           const std::string& id) {
  // Before it is handed over: from then on another loop may drive it.
  conn->clearDeadlines();
  std::shared_ptr<Waiting> w;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it != pending.end() && it->second->fp == fp) {
      w = it->second;
      pending.erase(it);
      w->conn = conn;
    }
  }
  if (!w) return false;
  wake(w);  // the connection belongs to the waiting task from now on
  return true;
}

}  // namespace nodra::relay
