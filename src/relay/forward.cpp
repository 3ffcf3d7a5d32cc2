// Connections that land at a member of a set that does not hold the session
// they are for: a nodra's data connection or dial, or an outside client with
// an old address of the name. They are carried to the member that does, over
// TLS between members, each showing the set's own certificate. Nodras cannot
// show its key, so a member believes a forwarded connection's hello.
#include <openssl/err.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "identity/identity.h"
#include "relay/server_impl.h"
#include "relay/tls_library.h"
#include "store/etcd_member.h"
#include "store/etcd_mirror.h"

namespace nodra::relay {

using namespace std::chrono_literals;

namespace {

// A member that does not complete a connection within this is taken for
// gone; the connection it was for fails as if nobody held the session.
constexpr auto kForwardConnect = 5s;
constexpr auto kForwardHandshake = 10s;

// Accepts the other member's certificate when it is ours: the set has one.
int verifyMember(X509_STORE_CTX* store, void* arg) {
  const auto* expected = static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  return leaf != nullptr && Fingerprint(leaf) == *expected ? 1 : 0;
}

// The host of "HOST:PORT" or "[HOST]:PORT".
std::string hostOf(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = hostPort.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

ForwardTls::~ForwardTls() { SSL_CTX_free(ctx); }

std::shared_ptr<ForwardTls> Server::Impl::forwardTls() {
  if (!s.Certificate) return nullptr;
  auto cert = s.Certificate(ownName);
  if (!cert || !*cert) return nullptr;
  std::lock_guard lock(forwardMu);
  if (forwardCurrent && forwardCurrent->cert == *cert) return forwardCurrent;

  auto made = std::make_shared<ForwardTls>();
  made->cert = *cert;
  made->fingerprint = Fingerprint((*cert)->leaf());
  SSL_CTX* ctx = SSL_CTX_new_ex(tlsLibrary(), nullptr, TLS_client_method());
  if (ctx == nullptr) return nullptr;
  made->ctx = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  static const unsigned char alpn[] = "\x0dnodra-relay/1";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
  if (SSL_CTX_use_certificate(ctx, (*cert)->leaf()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, (*cert)->key()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyMember, &made->fingerprint);
  Conn::allowRecordTakeover(ctx);
  // A renewal reaches the members a moment apart: for that moment the one
  // before still counts.
  if (forwardCurrent) forwardPrevious = forwardCurrent->fingerprint;
  forwardCurrent = made;
  return made;
}

bool Server::Impl::isMember(const std::string& fingerprint) {
  if (!s.Mirror) return false;
  auto current = forwardTls();
  std::lock_guard lock(forwardMu);
  return (current && fingerprint == current->fingerprint) ||
         (!forwardPrevious.empty() && fingerprint == forwardPrevious);
}

std::optional<std::string> Server::Impl::memberHolding(const std::string& name) const {
  if (!s.Mirror || !s.Member) return std::nullopt;
  auto owner = s.Mirror->ownerOf(name);
  if (!owner || owner->member == s.Member->id()) return std::nullopt;
  return s.Mirror->forwardAddressOf(owner->member);
}

std::optional<std::string> Server::Impl::memberOfToken(const std::string& token) const {
  if (!s.Mirror || !s.Member || token.size() != 32) return std::nullopt;
  const std::string member = token.substr(0, 8);
  if (member == s.Member->id()) return std::nullopt;
  return s.Mirror->forwardAddressOf(member);
}

awaitable<Result<std::shared_ptr<Conn>>> Server::Impl::forwardTo(std::string address, Hello h,
                                                                 std::string after) {
  using namespace asio::experimental::awaitable_operators;
  auto tlsFor = forwardTls();
  if (!tlsFor) co_return fail("the relay has no certificate to show the other member");
  const size_t colon = address.rfind(':');
  asio::error_code ec;
  const auto ip = asio::ip::make_address(hostOf(address), ec);
  const int port = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
  if (ec || port <= 0 || port > 65535)
    co_return fail("the member's address " + address + " does not read");

  auto here = co_await asio::this_coro::executor;
  tcp::socket sock(here);
  asio::steady_timer limit(here, kForwardConnect);
  auto done =
      co_await (sock.async_connect(tcp::endpoint(ip, static_cast<uint16_t>(port)), nothrow) ||
                limit.async_wait(nothrow));
  if (done.index() == 1) co_return fail("the member at " + address + " did not answer");
  if (auto err = std::get<0>(std::get<0>(done))) {
    co_return fail("the member at " + address + " cannot be reached: " + err.message());
  }
  Loop& loop = loopOf(here);
  loop.conns.fetch_add(1, std::memory_order_relaxed);
  auto conn = std::make_shared<Conn>(std::move(sock), &loop.conns);
  conn->startClientTls(tlsFor->ctx, ownName);
  conn->setDeadline(std::chrono::steady_clock::now() + kForwardHandshake);
  // Nothing is sent before the other side has shown the set's certificate.
  if (auto hs = co_await conn->handshake(); !hs) {
    conn->close();
    co_return fail("the member at " + address + " is not one of the set: " + hs.error().message());
  }
  std::string first = encodeLine(h) + after;
  if (auto sent = co_await conn->write(first); !sent) {
    conn->close();
    co_return fail(sent.error());
  }
  conn->clearDeadlines();
  co_return conn;
}

awaitable<void> Server::Impl::forwardAndSplice(std::shared_ptr<Conn> conn, std::string address,
                                               Hello h, std::string after) {
  auto other = co_await forwardTo(address, std::move(h), std::move(after));
  if (!other) {
    logf("a connection for another relay of the set was dropped: {}", other.error().message());
    conn->close();
    co_return;
  }
  co_await splice(conn, *other);
}

awaitable<void> Server::Impl::forwarded(std::shared_ptr<Conn> conn, std::string fp, Hello h) {
  if (!isMember(fp)) {
    co_await problem(conn, "not a thing this relay does");
    conn->close();
    co_return;
  }
  // Whatever it carries arrived here once already: it never travels on.
  if (h.Kind == "data") {
    if (!deliver(conn, h.Fingerprint, h.ID)) conn->close();
  } else if (h.Kind == "dial") {
    co_await dial(conn, std::move(h.Fingerprint), std::move(h), false);
  } else if (h.Kind == "outside") {
    std::string addr = canonicalAddress(hostOf(h.From));
    if (addr.empty()) {
      conn->close();
      co_return;
    }
    conn->clearDeadlines();
    co_await admitOutside(conn, CleanName(h.Name), "", std::move(h.From), std::move(addr), false);
  } else {
    conn->close();
  }
}

}  // namespace nodra::relay
