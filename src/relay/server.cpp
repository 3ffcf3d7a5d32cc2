// The listener: accepting, the per-connection entry with its ClientHello
// peek, admission of outside clients, the presence file, and the server's
// start and end.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <climits>
#include <future>
#include <thread>

#include "identity/identity.h"
#include "relay/server_impl.h"
#include "store/etcd_mirror.h"

namespace nodra::relay {

using namespace std::chrono_literals;

bool isClosedListener(const Error& e) { return e.isKind("closed"); }

void raiseOpenFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

Server::Server() : impl_(std::make_unique<Impl>(*this)) {}

Server::~Server() {
  Close();
  impl_.reset();
}

int Server::port() const { return impl_->port.load(); }

size_t Server::connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->nodras.size();
}

Server::Impl::Impl(Server& server) : s(server) {}

Server::Impl::~Impl() {
  if (ioThreads) {
    work.clear();
    for (auto& loop : loops) loop->ioc.stop();
    ioThreads->join();
  }
  storePool.join();
  recordsPool.join();
  // What is still queued on a loop may hold a connection of another loop (a
  // data connection on its way, a session behind a waiting request): drop
  // every loop's pending work while all loops still exist, then destroy them.
  for (auto& loop : loops) loop->ioc.dropPending();
}

Server::Duration Server::Impl::greeting() const { return s.Greeting > 0s ? s.Greeting : 15s; }
Server::Duration Server::Impl::answer() const { return s.Answer > 0s ? s.Answer : 15s; }
Server::Duration Server::Impl::ping() const { return s.Ping > 0s ? s.Ping : 25s; }

Time Server::Impl::now() const { return s.Now ? s.Now() : Time::now(); }

void Server::Impl::startThreads() {
  if (ioThreads) return;
  tls = std::make_unique<ServerTls>(s.Certificate);
  ownName = CleanName(s.Name);
  unsigned n = s.Threads > 0 ? static_cast<unsigned>(s.Threads) : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  for (unsigned i = 0; i < n; i++) {
    loops.push_back(std::make_unique<Loop>());
    work.push_back(asio::make_work_guard(loops.back()->ioc));
  }
  // Asio's own threads, so that the sandbox's all-threads calls reach them.
  ioThreads = std::make_unique<asio::thread_pool>(n);
  for (auto& loop : loops) asio::post(*ioThreads, [l = loop.get()] { l->ioc.run(); });
}

// The first loop within a few connections of the least busy one, counted
// for the connection about to be accepted. Connections that arrive together,
// such as an outside connection and the data connection that answers it, then
// mostly share a loop and need no hand-over between threads, while a lasting
// imbalance sends new connections elsewhere.
Server::Impl::Loop& Server::Impl::pickLoop() {
  constexpr int kSlack = 4;
  int least = INT_MAX;
  for (auto& l : loops) least = std::min(least, l->conns.load(std::memory_order_relaxed));
  Loop* pick = loops[0].get();
  for (auto& l : loops) {
    if (l->conns.load(std::memory_order_relaxed) <= least + kSlack) {
      pick = l.get();
      break;
    }
  }
  pick->conns.fetch_add(1, std::memory_order_relaxed);
  return *pick;
}

Server::Impl::Loop& Server::Impl::loopOf(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  for (auto& l : loops) {
    if (&l->ioc == &ctx) return *l;
  }
  return *loops[0];
}

void Server::Impl::wgDone() {
  std::lock_guard lock(wgMu);
  if (--wg == 0) wgCv.notify_all();
}

Result<> Server::Serve(int listenFd) {
  Impl& m = *impl_;
  raiseOpenFileLimit();
  // Close, whenever it comes (the destructor's included), ends this again.
  if (Mirror) {
    Mirror->subscribe(
        [&m](const store::EtcdMirror::Changes& c) { m.changed(c.fingerprints, c.names); });
  }
  {
    std::lock_guard lock(m.mu);
    if (m.closed) {
      ::close(listenFd);
      return fail(closedError());
    }
  }
  m.startThreads();

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail(Error::sys("listen", errno));
  }
  asio::any_io_executor lnEx = m.loops[0]->ioc.get_executor();
  auto acc = std::make_shared<tcp::acceptor>(lnEx);
  asio::error_code ec;
  acc->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd, ec);
  if (ec) return fail(Error::sys("listen", ec.value()));
  m.port = acc->local_endpoint(ec).port();
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return fail(closedError());
    m.ln = acc;
    m.lnEx = lnEx;
  }

  m.sayNowBlocking();
  auto presenceTimer = std::make_shared<asio::steady_timer>(lnEx);
  auto presenceStop = std::make_shared<bool>(false);
  asio::co_spawn(lnEx, m.presenceLoop(presenceTimer, presenceStop), asio::detached);

  std::promise<Result<>> done;
  asio::co_spawn(lnEx, m.acceptLoop(acc), [&done](std::exception_ptr e, Result<> r) {
    if (e) r = fail("the accept loop failed");
    done.set_value(std::move(r));
  });
  Result<> r = done.get_future().get();
  asio::post(lnEx, [presenceTimer, presenceStop] {
    *presenceStop = true;
    presenceTimer->cancel();
  });
  return r;
}

void Server::Close() {
  Impl& m = *impl_;
  // Waits for a change being told, which takes mu: not under mu.
  if (Mirror) Mirror->subscribe(nullptr);
  std::shared_ptr<tcp::acceptor> ln;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(m.mu);
    m.closed = true;
    ln = std::move(m.ln);
    for (auto& [name, sess] : m.nodras) sessions.push_back(sess);
  }
  if (ln) {
    asio::post(m.lnEx, [ln] {
      asio::error_code ec;
      ln->close(ec);
    });
  }
  for (auto& sess : sessions) {
    asio::post(sess->ex, [sess] { sess->conn->close(); });
  }
  std::unique_lock lock(m.wgMu);
  m.wgCv.wait(lock, [&] { return m.wg == 0; });
}

namespace {

bool outOfResources(const asio::error_code& ec) {
  int v = errnoOf(ec);
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// Failures that belong to one connection that has already gone, not to the
// listener.
bool transient(const asio::error_code& ec) {
  int v = errnoOf(ec);
  return v == ECONNABORTED || v == EINTR || v == EPROTO || v == EAGAIN || v == ETIMEDOUT ||
         v == EPERM;
}

}  // namespace

awaitable<Result<>> Server::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> acc) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto backoff = 0ms;
  auto lastWarning = std::chrono::steady_clock::time_point{};
  for (;;) {
    // Plain locals: g++ 12 mishandles structured bindings of co_await results.
    Loop& loop = pickLoop();
    auto accepted = co_await acc->async_accept(loop.ioc, nothrow);
    asio::error_code ec = std::get<0>(accepted);
    tcp::socket sock = std::move(std::get<1>(accepted));
    if (ec) loop.conns.fetch_sub(1, std::memory_order_relaxed);
    if (ec) {
      if (!acc->is_open() || errnoOf(ec) == ECANCELED || errnoOf(ec) == EBADF) {
        co_return fail(closedError());
      }
      if (transient(ec)) {
        pause.expires_after(50ms);
        co_await pause.async_wait(nothrow);
        continue;
      }
      if (!outOfResources(ec)) co_return fail(Error::sys("accept", ec.value()));
      counters::add(counters::Counter::AcceptBackoffs);
      // Out of descriptors or memory: the pending connection stays in the
      // backlog, so accepting at once would only spin. Wait, longer while it
      // lasts, and say so at most once a second.
      backoff = backoff == 0ms ? 50ms : std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
      auto t = std::chrono::steady_clock::now();
      if (t - lastWarning >= 1s) {
        lastWarning = t;
        warnf("cannot accept connections: {}; trying again in {} ms",
              Error::sysText(ec.value()), backoff.count());
      }
      pause.expires_after(backoff);
      co_await pause.async_wait(nothrow);
      continue;
    }
    backoff = 0ms;
    {
      std::unique_lock lock(mu);
      if (closed) {
        lock.unlock();
        loop.conns.fetch_sub(1, std::memory_order_relaxed);
        asio::error_code ignored;
        sock.close(ignored);
        co_return fail(closedError());
      }
      std::lock_guard wgLock(wgMu);
      wg++;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, handle(std::move(sock), &loop.conns), [this](std::exception_ptr) { wgDone(); });
  }
}

awaitable<void> Server::Impl::presenceLoop(std::shared_ptr<asio::steady_timer> t,
                                           std::shared_ptr<bool> stop) {
  Server::Duration every = s.Presence > 0s ? s.Presence : 30s;
  while (!*stop) {
    t->expires_after(every);
    (void)co_await t->async_wait(nothrow);
    if (*stop) co_return;
    co_await sayNow();
    co_await trimAfterGreetings();
  }
}

// A crowd of clients in their greeting leaves the allocator holding what
// they used; once most of it is free again, it goes back to the system, so
// that an attack does not leave the relay at its high-water mark.
awaitable<void> Server::Impl::trimAfterGreetings() {
  constexpr size_t kWorthTrimming = 8 << 20;
  size_t peak = Conn::takeGreetingPeak();
  if (peak < kWorthTrimming || Conn::greetingBytes() > peak / 4) co_return;
  co_await offload(storePool.get_executor(), [] { return ::malloc_trim(0); });
}

awaitable<void> Server::Impl::handle(tcp::socket sock, std::atomic<int>* load) {
  auto conn = std::make_shared<Conn>(std::move(sock), load);
  // One deadline covers the peek and, for a nodra, its handshake and hello.
  conn->setDeadline(std::chrono::steady_clock::now() + greeting());
  auto name = co_await conn->peek();
  if (!name) {
    counters::add(counters::Counter::RefusedBadClientHello);
    conn->close();
    co_return;
  }
  std::string cleaned = CleanName(*name);
  if (cleaned == ownName) {
    conn->startServerTls(*tls);
    co_await nodraConn(conn);
    co_return;
  }
  conn->clearDeadlines();
  counters::add(counters::Counter::OutsideAccepted);
  std::string recorded = conn->takeRecorded();
  co_await outside(conn, std::move(cleaned), std::move(recorded));
}

std::optional<counters::Counter> Server::Impl::admit(const std::string& name,
                                                     const std::string& addr) {
  Time t = now();
  if (auto b = blocked.find(name); b != blocked.end()) {
    if (auto e = b->second.find(addr); e != b->second.end()) {
      if (t < e->second) return counters::Counter::RefusedBlocked;
      b->second.erase(e);
      if (b->second.empty()) blocked.erase(b);
    }
  }
  int limit = s.PerMinute > 0 ? s.PerMinute : 120;
  constexpr int64_t kWindow = 60'000'000'000;
  auto it = rate.find(addr);
  if (it == rate.end() || t.nanosSince(it->second.since) >= kWindow) {
    if (rate.size() > 50000) {
      std::erase_if(rate, [&](const auto& kv) { return t.nanosSince(kv.second.since) >= kWindow; });
    }
    it = rate.insert_or_assign(addr, RateCount{0, t}).first;
  }
  it->second.n++;
  if (it->second.n > limit) return counters::Counter::RefusedPerMinute;
  return std::nullopt;
}

std::string canonicalAddress(std::string_view text) {
  asio::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return "";
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace nodra::relay
