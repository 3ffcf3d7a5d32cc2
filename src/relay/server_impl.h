// The server's insides, shared by its source files. Asio lives here, not in
// server.h.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/conn.h"
#include "relay/messages.h"
#include "relay/server.h"
#include "util/counters.h"

namespace nodra::relay {

// Runs f on the executor ex (a thread pool) and resumes the awaiting
// coroutine on its own executor with f's result. Not cancellable: the work,
// once started, runs to its end.
template <typename Exec, typename F>
auto offload(Exec ex, F f) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [ex](auto handler, F fn) {
        asio::post(ex, [handler = std::move(handler), fn = std::move(fn)]() mutable {
          R r = fn();
          auto hex = asio::get_associated_executor(handler);
          asio::post(hex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

struct Session;

// An open request waiting for its data connection. The timer lives on the
// waiting task's executor; whoever delivers or ends the wait cancels it there.
struct Waiting {
  std::string fp;
  std::shared_ptr<Session> session;
  std::shared_ptr<Conn> conn;  // the data connection, once delivered (under mu)
  asio::steady_timer timer;
  explicit Waiting(asio::any_io_executor ex) : timer(std::move(ex)) {}
};

// Ends the wait of w now, from any thread.
inline void wake(const std::shared_ptr<Waiting>& w) {
  asio::dispatch(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

// One live control session.
struct Session {
  Nodra nodra;  // Group and Held change under mu
  std::shared_ptr<Conn> conn;
  asio::any_io_executor ex;  // the session's loop: every use of conn runs there
  bool gone = false;         // under mu
  std::vector<std::shared_ptr<Waiting>> waiters;  // under mu
  // The checker, on ex: a timer between its rounds, a task only while a
  // round runs, since idle sessions are most of the relay's memory.
  asio::steady_timer tick;
  asio::steady_timer checkerDone;
  std::chrono::steady_clock::duration interval{};
  std::chrono::steady_clock::time_point nextPing{};
  bool recheck = false;  // its record changed: check again at once
  // Its claim on the name in a set: made (or tried), and its revision (0
  // when it could not be made).
  bool claimed = false;
  int64_t claim = 0;
  bool movedAway = false;  // a newer claim of another member took the name
  bool repointing = false;  // pointing its name back here is under way
  bool stop = false;
  bool checkerEnded = false;
  explicit Session(asio::any_io_executor e) : ex(e), tick(e), checkerDone(e) {
    checkerDone.expires_at(asio::steady_timer::time_point::max());
  }
};

// The TLS client side of connections to other members of a set: the set's
// certificate as the client's, and only the set's certificate accepted from
// the other side. Made once per certificate.
struct ForwardTls {
  SSL_CTX* ctx = nullptr;
  CertificateRef cert;
  std::string fingerprint;  // of cert, which the other member must show too
  ForwardTls() = default;
  ~ForwardTls();
  ForwardTls(const ForwardTls&) = delete;
  ForwardTls& operator=(const ForwardTls&) = delete;
};

struct RateCount {
  int n = 0;
  Time since;
};

struct Server::Impl {
  explicit Impl(Server& server);
  ~Impl();

  Server& s;
  // One event loop per I/O thread, each run by that thread alone: a
  // connection stays on the loop that accepted it (a data connection moves to
  // the loop of the task waiting for it), so its work never crosses threads
  // and needs no strand.
  struct Loop {
    // An io_context whose pending work can be dropped without destroying it.
    struct Context : asio::io_context {
      Context() : asio::io_context(1) {}
      void dropPending() { shutdown(); }
    };
    std::atomic<int> conns{0};  // its live connections; outlives those ioc destroys
    Context ioc;
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<asio::thread_pool> ioThreads;
  asio::thread_pool storePool{2};    // store transactions and file writes
  asio::thread_pool recordsPool{4};  // Records calls, which wait on the network
  asio::strand<asio::thread_pool::executor_type> presence{storePool.get_executor()};
  std::unique_ptr<ServerTls> tls;
  std::string ownName;

  std::mutex mu;
  bool closed = false;
  std::shared_ptr<tcp::acceptor> ln;
  asio::any_io_executor lnEx;
  std::map<std::string, std::shared_ptr<Session>> nodras;
  std::unordered_map<std::string, std::shared_ptr<Waiting>> pending;
  std::unordered_map<std::string, int> fromAddr;
  std::unordered_map<std::string, RateCount> rate;
  std::unordered_map<std::string, std::unordered_map<std::string, Time>> blocked;

  std::mutex wgMu;
  std::condition_variable wgCv;
  int wg = 0;
  std::atomic<int> port{0};

  // Settings with their defaults applied.
  Server::Duration greeting() const;
  Server::Duration answer() const;
  Server::Duration ping() const;
  Time now() const;
  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (s.Logger != nullptr) s.Logger->log(f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warnf(fmt::format_string<Args...> f, Args&&... args) const {
    if (s.Logger != nullptr) s.Logger->warn(f, std::forward<Args>(args)...);
  }

  void startThreads();
  // The loop for the next accepted connection, and the loop that runs ex.
  Loop& pickLoop();
  Loop& loopOf(const asio::any_io_executor& ex);
  awaitable<Result<>> acceptLoop(std::shared_ptr<tcp::acceptor> acc);
  awaitable<void> presenceLoop(std::shared_ptr<asio::steady_timer> t, std::shared_ptr<bool> stop);
  awaitable<void> handle(tcp::socket sock, std::atomic<int>* load);
  awaitable<void> trimAfterGreetings();
  // Whether an outside client at addr may reach name now, and counts it:
  // nullopt when it may, else the reason it may not (mu held).
  std::optional<counters::Counter> admit(const std::string& name, const std::string& addr);
  void wgDone();

  // Nodra connections.
  awaitable<void> nodraConn(std::shared_ptr<Conn> conn);
  awaitable<Result<>> reply(std::shared_ptr<Conn> conn, Reply r);
  awaitable<Result<>> problem(std::shared_ptr<Conn> conn, std::string text);
  awaitable<void> join(std::shared_ptr<Conn> conn, std::string fp, Hello h);
  awaitable<void> leave(std::shared_ptr<Conn> conn, std::string fp);
  awaitable<void> listNodras(std::shared_ptr<Conn> conn, std::string fp);
  // Hands a data connection to the Open waiting for it; false when none
  // here waits for that token from that nodra.
  bool deliver(std::shared_ptr<Conn> conn, const std::string& fp, const std::string& id);
  awaitable<void> data(std::shared_ptr<Conn> conn, std::string fp, std::string id);

  // Control sessions.
  awaitable<void> control(std::shared_ptr<Conn> conn, std::string fp, Hello h);
  awaitable<void> running(std::shared_ptr<Session> sess);
  void scheduleCheck(std::shared_ptr<Session> sess, std::chrono::steady_clock::time_point at);
  awaitable<bool> check(std::shared_ptr<Session> sess);
  // Records and claims changed: the sessions they are about check now.
  void changed(const std::vector<std::string>& fingerprints, const std::vector<std::string>& names);
  // Whether another member has claimed the session's name since it did
  // (on the session's loop).
  bool takenOver(const Session& sess) const;
  void endIfTakenOver(const std::shared_ptr<Session>& sess);
  // Whether the session's name should point here but the set's note says
  // another member pointed it last (on the session's loop).
  bool pointedElsewhere(const Session& sess);
  // Points it back here, when it still is so after a moment.
  void repointIfMoved(const std::shared_ptr<Session>& sess);
  awaitable<void> repoint(std::shared_ptr<Session> sess);
  awaitable<Result<>> send(std::shared_ptr<Session> sess, Open msg);
  void drop(const std::string& name, std::shared_ptr<Session> sess);
  void raiseGone(Session& sess);  // mu held
  std::string connectedAs(const std::string& fp);
  awaitable<void> sayNow();
  void sayNowBlocking();
  void presenceChanged();
  std::atomic<bool> presenceDue{false};  // a write of now.json is scheduled

  // Outside connections and splicing.
  awaitable<void> outside(std::shared_ptr<Conn> conn, std::string name, std::string recorded);
  // An outside client at from (host:port; addr its host, as admission counts
  // it) for name, recorded its ClientHello; mayForward: to the member of the
  // set that holds name, when another does.
  awaitable<void> admitOutside(std::shared_ptr<Conn> conn, std::string name, std::string recorded,
                               std::string from, std::string addr, bool mayForward);
  awaitable<Result<std::shared_ptr<Conn>>> open(std::shared_ptr<Session> sess, std::string kind,
                                                std::string from);
  awaitable<void> dial(std::shared_ptr<Conn> conn, std::string fp, Hello h, bool mayForward = true);

  // Between the members of a set.
  std::shared_ptr<ForwardTls> forwardTls();  // null without a certificate
  // Whether a nodra connection's key is the set's own (a member forwarding).
  bool isMember(const std::string& fingerprint);
  // Where to forward: the member that holds name's session, or whose Open
  // made token; nullopt when it is this one, or none is known.
  std::optional<std::string> memberHolding(const std::string& name) const;
  std::optional<std::string> memberOfToken(const std::string& token) const;
  // A connection to the member at address ("HOST:PORT") with h and after
  // written on it.
  awaitable<Result<std::shared_ptr<Conn>>> forwardTo(std::string address, Hello h,
                                                     std::string after);
  awaitable<void> forwardAndSplice(std::shared_ptr<Conn> conn, std::string address, Hello h,
                                   std::string after);
  // A connection another member forwarded here (op "forward").
  awaitable<void> forwarded(std::shared_ptr<Conn> conn, std::string fp, Hello h);
  std::mutex forwardMu;
  std::shared_ptr<ForwardTls> forwardCurrent;  // under forwardMu
  std::string forwardPrevious;                 // the fingerprint before it (under forwardMu)

  // The store, off the I/O threads. A read that fails is an error, not "not
  // joined": sessions stay, and the fault is logged once, not per session.
  awaitable<Result<std::optional<Nodra>>> byFingerprint(const std::string& fp);
  void noteStoreRead(const Error* fault);
  std::mutex faultMu;
  std::string storeFault;  // the fault last logged; "" while reads work (under faultMu)
};

// The answer to a nodra's hello while the state cannot be read.
// The same while a set's etcd does not answer.
inline constexpr const char* kEtcdAwayText =
    "the relay cannot reach etcd, where the set keeps its nodras; try again in a minute";
// The answer to a hello that the store could not serve.
std::string unreadableText(const Error& e);
inline constexpr const char* kUnreadableText =
    "the relay cannot read its state now; try again in a minute";

// The canonical text of an address ("" when it does not parse): dotted quad
// for IPv4, also when written IPv4-mapped, compressed for IPv6.
std::string canonicalAddress(std::string_view text);

}  // namespace nodra::relay
