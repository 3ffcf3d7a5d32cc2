// nodra-peer: a nodra agent, also the nodra of the tests, the demo and the
// benchmarks. It keeps its own key and self-signed certificate in a
// directory, joins a relay with a join code, holds a control session (and
// holds it again after each end, at a random and growing interval) and
// answers every Open with a data connection spliced to a local backend,
// optionally after a PROXY protocol header naming the outside client; it
// also dials other nodras of its group, and leaves.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <iostream>
#include <thread>

#include "backoff.h"
#include "identity.h"
#include "proxy_header.h"
#include "relay/conn.h"
#include "relay/messages.h"
#include "relay/tls_library.h"
#include "settings.h"
#include "util/log.h"

using namespace nodra;
using namespace nodra::relay;
using namespace std::chrono_literals;

namespace {

void say(const std::string& text) {
  std::string line = text + "\n";
  writeAll(2, line);
}

// HOST:PORT as host and port; a text without a port has none.
std::pair<std::string, std::string> hostAndPort(const std::string& hp) {
  std::string host, port;
  if (peer::splitHostPort(hp, host, port)) return {host, port};
  return {hp, ""};
}

class NodraPeer {
 public:
  NodraPeer(asio::io_context& ioc, peer::Settings opt, std::unique_ptr<peer::Identity> id)
      : ioc_(ioc), opt_(std::move(opt)), id_(std::move(id)), relays_(opt_.relayAddresses()) {
    ctx_ = SSL_CTX_new_ex(relay::tlsLibrary(), nullptr, TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_use_certificate(ctx_, id_->cert);
    SSL_CTX_use_PrivateKey(ctx_, id_->key);
    static const unsigned char alpn[] = "\x0dnodra-relay/1";
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx_, verifyRelay, this);
    Conn::allowRecordTakeover(ctx_);
    relayName_ = opt_.relayCertName();
  }
  ~NodraPeer() { SSL_CTX_free(ctx_); }

  // Loads the CAs the relay's certificate is checked against: the file the
  // settings name, or the system's. A file that gives no certificate fails
  // here, once, rather than as a refused relay at every connection.
  Result<> loadTrust() {
    if (opt_.ca.empty()) {
      SSL_CTX_set_default_verify_paths(ctx_);
      return {};
    }
    std::string why = "it holds no PEM certificate";
    if (::access(opt_.ca.c_str(), R_OK) != 0) {
      why = Error::sysText(errno);
    } else if (SSL_CTX_load_verify_locations(ctx_, opt_.ca.c_str(), nullptr) == 1) {
      return {};
    }
    ERR_clear_error();
    return fail(
        fmt::format("the CA file {} (from {}) cannot be used: {}", opt_.ca, opt_.caFrom, why));
  }

  // The relay shows the same certificate on every connection: once its chain
  // and name have been verified, the same certificate is taken as verified
  // for ten minutes (never past its own end), which spares each data
  // connection a chain check on the way to an outside client's first byte.
  static int verifyRelay(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<NodraPeer*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    int len = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
    std::string encoded =
        len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : "";
    OPENSSL_free(der);
    auto now = std::chrono::steady_clock::now();
    if (!encoded.empty() && encoded == self->verified_ && now < self->verifiedUntil_ &&
        X509_cmp_current_time(X509_get0_notAfter(leaf)) > 0) {
      return 1;
    }
    int ok = X509_verify_cert(store);
    if (ok == 1 && !encoded.empty()) {
      self->verified_ = std::move(encoded);
      self->verifiedUntil_ = now + 10min;
    }
    return ok;
  }

  // A TCP connection to host:port. A numeric address is used as it stands;
  // a name is looked up (on the resolver's own thread) each time.
  awaitable<asio::error_code> dialTcp(const std::string& hostPort, tcp::socket& sock) {
    auto [host, port] = hostAndPort(hostPort);
    asio::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      int p = std::atoi(port.c_str());
      co_return std::get<0>(
          co_await sock.async_connect(tcp::endpoint(addr, static_cast<uint16_t>(p)), nothrow));
    }
    tcp::resolver resolver(ioc_);
    auto resolved = co_await resolver.async_resolve(host, port, nothrow);
    if (std::get<0>(resolved)) co_return std::get<0>(resolved);
    auto eps = std::get<1>(resolved);
    co_return std::get<0>(co_await asio::async_connect(sock, eps, nothrow));
  }

  // A new TLS connection to the relay with the hello written. Every member of
  // a set serves the same name and certificate, so the relay's addresses
  // (each address of a name, in the resolver's order) are tried in turn until
  // one completes its handshake. One address fails as a lone relay always
  // did; several name each attempt.
  awaitable<Result<std::shared_ptr<Conn>>> connect(const Hello& h) {
    std::string line = encodeLine(h);  // g++ 12: no class temporaries in co_await
    std::string alone;                 // the failure, when there was one attempt
    std::vector<std::string> failed;   // "ADDRESS: why", one per attempt
    for (size_t i = 0; i < relays_.size(); i++) {
      const std::string& hostPort = relays_[i];
      auto [rec, eps, named] = co_await relayAddresses(hostPort);
      if (rec) {
        alone = "the relay at " + hostPort + " cannot be reached: " + rec.message();
        failed.push_back(hostPort + ": " + rec.message());
        continue;
      }
      for (size_t j = 0; j < eps.size(); j++) {
        std::string where = named ? hostPort + " (" + eps[j].address().to_string() + ")" : hostPort;
        bool more = j + 1 < eps.size() || i + 1 < relays_.size();
        tcp::socket sock(ioc_);
        asio::error_code ec = co_await connectTo(sock, eps[j], more);
        if (ec) {
          alone = "the relay at " + hostPort + " cannot be reached: " + ec.message();
          failed.push_back(where + ": " + ec.message());
          continue;
        }
        auto conn = std::make_shared<Conn>(std::move(sock));
        conn->startClientTls(ctx_, relayName_);
        SSL_set1_host(conn->ssl(), relayName_.c_str());
        conn->setDeadline(std::chrono::steady_clock::now() + 15s);
        // The hello leaves with the handshake's last flight, in one write.
        if (auto hs = co_await conn->handshake(line); !hs) {
          alone = "the TLS handshake with the relay failed: " + hs.error().message();
          failed.push_back(where + ": the TLS handshake failed: " + hs.error().message());
          continue;
        }
        conn->clearDeadlines();
        co_return conn;
      }
    }
    if (failed.size() == 1) co_return fail(alone);
    co_return fail(
        fmt::format("none of the relay's addresses answered: {}", fmt::join(failed, "; ")));
  }

  // The TCP addresses of one --relay entry: the entry itself when it is an
  // address, else what the resolver (on its own thread) gives for the name,
  // in its order; and whether it was a name.
  awaitable<std::tuple<asio::error_code, std::vector<tcp::endpoint>, bool>> relayAddresses(
      const std::string& hostPort) {
    auto [host, port] = hostAndPort(hostPort);
    asio::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      auto p = static_cast<uint16_t>(std::atoi(port.c_str()));
      co_return std::tuple{ec, std::vector<tcp::endpoint>{tcp::endpoint(addr, p)}, false};
    }
    tcp::resolver resolver(ioc_);
    auto [rec, found] = co_await resolver.async_resolve(host, port, nothrow);
    std::vector<tcp::endpoint> eps;
    for (const auto& entry : found) eps.push_back(entry.endpoint());
    co_return std::tuple{rec, std::move(eps), true};
  }

  // A TCP connect. With another address still to try, one that hangs (a
  // member's machine gone) gives up after 15 s rather than the kernel's two
  // minutes; the last address waits as long as the kernel does.
  awaitable<asio::error_code> connectTo(tcp::socket& sock, tcp::endpoint ep, bool more) {
    using namespace asio::experimental::awaitable_operators;
    if (!more) co_return std::get<0>(co_await sock.async_connect(ep, nothrow));
    asio::steady_timer limit(ioc_, 15s);
    auto done = co_await (sock.async_connect(ep, nothrow) || limit.async_wait(nothrow));
    if (done.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::get<0>(done));
  }

  awaitable<Result<Reply>> ask(const Hello& h, std::shared_ptr<Conn>* keep = nullptr) {
    auto conn = co_await connect(h);
    if (!conn) co_return fail(conn.error());
    (*conn)->setReadDeadline(std::chrono::steady_clock::now() + 30s);
    auto line = co_await (*conn)->readLine();
    if (!line) co_return fail("the relay closed without an answer");
    Reply r;
    if (auto d = decodeLine(*line, r); !d) co_return fail("the relay's answer does not parse");
    (*conn)->clearDeadlines();
    if (keep != nullptr) {
      *keep = *conn;
    } else {
      (*conn)->close();
    }
    co_return r;
  }

  awaitable<int> join(const std::string& code) {
    Hello h{.Op = "join", .Code = code, .Name = opt_.name};
    auto r = co_await ask(h);
    if (!r) co_return failWith(r.error().message());
    if (!r->OK) co_return failWith("The relay did not let this nodra join: " + r->Problem);
    say("Joined the relay as " + r->Name + ".");
    co_return 0;
  }

  awaitable<int> leave() {
    Hello h{.Op = "leave"};
    auto r = co_await ask(h);
    if (!r) co_return failWith(r.error().message());
    if (!r->OK) co_return failWith("The relay did not let this nodra leave: " + r->Problem);
    say("This nodra has left the relay.");
    co_return 0;
  }

  awaitable<int> nodras() {
    Hello h{.Op = "nodras"};
    auto r = co_await ask(h);
    if (!r) co_return failWith(r.error().message());
    if (!r->OK) co_return failWith("The relay gave no list: " + r->Problem);
    std::string out;
    for (const auto& p : r->Nodras) out += p.Name + "\t" + p.Fingerprint + "\n";
    writeAll(1, out);
    if (r->Nodras.empty()) say("No other nodra of this group is connected.");
    co_return 0;
  }

  awaitable<int> dial(const std::string& name) {
    std::shared_ptr<Conn> conn;
    Hello h{.Op = "dial", .Name = name};
    auto r = co_await ask(h, &conn);
    if (!r) co_return failWith(r.error().message());
    if (!r->OK) co_return failWith("The relay could not reach it: " + r->Problem);
    say("Connected to " + r->Name + ".");
    // Standard input is read on a thread of its own (it may be a file, which
    // epoll cannot watch); its chunks are written on the I/O thread in order.
    std::thread([this, conn] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        std::string chunk(buf, static_cast<size_t>(n));
        asio::post(ioc_, [conn, chunk = std::move(chunk)] {
          asio::co_spawn(conn->socket().get_executor(), writeChunk(conn, chunk), asio::detached);
        });
      }
    }).detach();
    std::vector<char> buf(65536);
    for (;;) {
      auto n = co_await conn->read(buf.data(), buf.size());
      if (!n) break;
      if (!writeAll(1, std::string_view(buf.data(), *n))) break;
    }
    conn->close();
    co_return 0;
  }

  // Holds the control session for as long as the program runs: every
  // address of the relay is tried before each wait, and the waits follow
  // Backoff, so that a relay coming back is not met by all its nodras at
  // once.
  awaitable<int> run() {
    peer::Backoff backoff;
    for (;;) {
      auto r = co_await session();
      if (opt_.once) co_return r ? 0 : 1;
      auto wait = r ? backoff.afterSession(*r) : backoff.afterFailure();
      say(fmt::format("Connecting again in {:.1f} s.", static_cast<double>(wait.count()) / 1000));
      asio::steady_timer t(ioc_, wait);
      co_await t.async_wait(nothrow);
    }
  }

 private:
  // The result is named before it is tested: with the co_await in the
  // condition, g++ 12 built a frame whose bool the sanitizers found invalid,
  // and every dial died (SIGILL) at its first chunk of standard input.
  static awaitable<void> writeChunk(std::shared_ptr<Conn> conn, std::string chunk) {
    auto wrote = co_await conn->write(chunk);
    if (!wrote) conn->close();
  }

  int failWith(const std::string& text) {
    say(text);
    return 1;
  }

  // One control session, from its hello to its end. Succeeds when the relay
  // accepted it, however it ended later, with how long it was up.
  awaitable<Result<std::chrono::steady_clock::duration>> session() {
    std::shared_ptr<Conn> conn;
    Hello h{.Op = "control", .Name = opt_.name, .Outside = opt_.outside};
    auto r = co_await ask(h, &conn);
    if (!r) {
      say(r.error().message());
      co_return fail(r.error());
    }
    if (!r->OK) {
      say("The relay refused the control session: " + r->Problem);
      co_return fail(r->Problem);
    }
    std::string reach = opt_.outside && r->Held.empty() ? "reachable" : "not reachable";
    say("Connected to the relay as " + r->Name + "; " + reach + " from outside.");
    if (!r->Held.empty()) say("The relay says: " + r->Held);
    auto started = std::chrono::steady_clock::now();

    asio::co_spawn(ioc_, sayer(conn), asio::detached);
    for (;;) {
      // The relay pings every 25 s; three missed pings mean it is gone.
      conn->setReadDeadline(std::chrono::steady_clock::now() + 90s);
      auto line = co_await conn->readLine();
      if (!line) {
        say("The control session ended: " + line.error().message() + ".");
        break;
      }
      Open o;
      if (!decodeLine(*line, o)) continue;
      if (!o.Open.empty()) asio::co_spawn(ioc_, answer(o), asio::detached);
    }
    conn->close();
    co_return std::chrono::steady_clock::now() - started;
  }

  awaitable<void> sayer(std::shared_ptr<Conn> conn) {
    asio::steady_timer t(ioc_);
    while (!conn->isClosed()) {
      t.expires_after(std::chrono::seconds(opt_.sayEvery));
      co_await t.async_wait(nothrow);
      if (conn->isClosed()) break;
      std::string line = encodeLine(Say{.Ping = true});
      if (!co_await conn->write(line)) break;
    }
  }

  // Answers one Open: the data connection (the relay waits 15 s for it) and
  // the backend's, made at the same time, then the two are spliced, the
  // PROXY protocol header (when asked for) going to the backend first.
  awaitable<void> answer(Open o) {
    using namespace asio::experimental::awaitable_operators;
    const std::string& backend = opt_.backend;
    Hello h{.Op = "data", .ID = o.Open};
    tcp::socket sock(ioc_);
    auto both = co_await (connect(h) && dialTcp(backend, sock));
    auto& data = std::get<0>(both);
    asio::error_code ec = std::get<1>(both);
    if (!data) {
      say("A data connection for " + o.From + " failed: " + data.error().message() + ".");
      co_return;
    }
    if (ec) {
      say("The backend at " + backend + " cannot be reached: " + ec.message() + ".");
      (*data)->close();
      co_return;
    }
    if (opt_.proxyProtocol) {
      // Only an outside client has an address; a nodra of the group has a name.
      std::string header =
          peer::proxyHeader(o.Kind == "outside" ? o.From : "", (*data)->remoteAddress());
      auto [wec, n] = co_await asio::async_write(sock, asio::buffer(header), nothrow);
      if (wec) {
        say("The backend at " + backend + " took no PROXY protocol header for " + o.From + ": " +
            wec.message() + ".");
        (*data)->close();
        co_return;
      }
    }
    co_await splice(*data, std::make_shared<Conn>(std::move(sock)));
  }

  asio::io_context& ioc_;
  peer::Settings opt_;
  std::unique_ptr<peer::Identity> id_;
  std::vector<std::string> relays_;  // the relay's addresses, in the order they are tried
  std::string relayName_;            // the name its certificate must carry
  SSL_CTX* ctx_ = nullptr;
  std::string verified_;  // the relay certificate last verified, in DER
  std::chrono::steady_clock::time_point verifiedUntil_;
};

int usage(const std::string& problem) {
  if (problem.empty()) {
    writeAll(1, peer::kUsage);
    return 0;
  }
  say("nodra-peer: " + problem + ".");
  say("Run nodra-peer --help for the commands and options.");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto inv = peer::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!inv) return usage(inv.error().message());
  if (inv->command.empty()) return usage("");
  const peer::Settings& opt = inv->settings;
  const std::string cmd = inv->command;

  // Every spliced pair holds two descriptors here.
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto id = peer::loadIdentity(opt.dir);
  if (!id) {
    say("nodra-peer: " + id.error().message() + ".");
    return 1;
  }
  asio::io_context ioc(1);
  NodraPeer p(ioc, opt, std::move(*id));
  if (auto trust = p.loadTrust(); !trust) {
    say("nodra-peer: " + trust.error().message() + ".");
    return 1;
  }
  int status = 1;
  auto body = [&]() -> awaitable<int> {
    if (cmd == "join") co_return co_await p.join(inv->args[0]);
    if (cmd == "run") co_return co_await p.run();
    if (cmd == "dial") co_return co_await p.dial(inv->args[0]);
    if (cmd == "leave") co_return co_await p.leave();
    co_return co_await p.nodras();
  };
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e, int s) {
    status = e ? 1 : s;
    ioc.stop();
  });
  ioc.run();
  std::fflush(stdout);
  _exit(status);  // a dial's stdin thread may still be reading
}
