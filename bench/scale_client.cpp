#include "scale_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <thread>

#include "relay/messages.h"
#include "relay/tls_library.h"

namespace nodra::bench {

using namespace std::chrono_literals;

namespace {

using Clock = SessionCrowd::Clock;

constexpr auto kRetry = 100ms;    // after a failed or refused attempt
constexpr auto kSweep = 100ms;    // how often due pings and retries are looked for
constexpr auto kSayEvery = 30s;   // a nodra's sign of life, give or take a fifth
constexpr size_t kMaxKinds = 20;  // distinct refusal and failure texts kept

int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point fromTicks(int64_t n) { return Clock::time_point(Clock::duration(n)); }

enum class Phase { down, connecting, handshaking, answer, up };

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  Phase phase = Phase::down;
  uint32_t gen = 0;       // tells events of an earlier connection of this nodra apart
  uint32_t interest = 0;  // what epoll watches now
  bool writeBlocked = false;
  bool queued = false;  // in the ready queue or the retry heap
  bool keep = false;    // to be opened again when it ends
  std::string in, out;
  Clock::time_point sayAt;    // when up: the next Say ping
  Clock::time_point started;  // when the attempt began
};

std::string sslReason(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what) + ": closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// A Say ping's line, in the protocol's exact form.
const std::string& sayLine() {
  static const std::string line = relay::encodeLine(relay::Say{.Ping = true});
  return line;
}

}  // namespace

struct SessionCrowd::Impl {
  const std::vector<NodraIdentity>& ids;
  sockaddr_in relayAddr{};
  SSL_CTX* ctx = nullptr;
  int ep = -1;
  std::vector<Conn> conns;
  std::unique_ptr<std::atomic<int64_t>[]> okAt, attemptAt, endedAt;

  // Asked by other threads, taken up by the loop.
  std::atomic<bool> stop{false}, reconnect{true};
  std::atomic<int> openAsked{-1};  // the in-flight limit of the last open; -1: none pending

  // The loop's own.
  int limit = 0;
  int inFlight = 0;
  std::deque<uint32_t> ready;
  using Retry = std::pair<int64_t, uint32_t>;
  std::priority_queue<Retry, std::vector<Retry>, std::greater<>> retries;
  std::minstd_rand rng{12345};

  std::atomic<int> up{0}, oks{0}, refused{0}, failed{0}, ended{0};
  std::atomic<long> pings{0}, says{0};
  std::atomic<int64_t> countsSince{0};
  mutable std::mutex mu;
  std::map<std::string, int> refusalKinds, failureKinds;

  std::thread th;

  Impl(const std::vector<NodraIdentity>& list, const std::string& host, int port,
       const std::string& caPem);
  ~Impl();
  void loop();
  void takeOpen();
  void sweep(Clock::time_point now);
  void startReady();
  void connect(uint32_t i);
  void drive(uint32_t i);
  bool handshake(uint32_t i);
  bool flush(uint32_t i);
  bool readLines(uint32_t i);
  void answered(uint32_t i, const std::string& line);
  void end(uint32_t i, const std::string& reason, bool refusal = false);
  void watch(uint32_t i);
  void note(std::map<std::string, int>& kinds, const std::string& text);
  Clock::duration sayInterval();
};

SessionCrowd::Impl::Impl(const std::vector<NodraIdentity>& list, const std::string& host, int port,
                         const std::string& caPem)
    : ids(list), conns(list.size()) {
  relayAddr.sin_family = AF_INET;
  relayAddr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &relayAddr.sin_addr) != 1) {
    throw std::runtime_error("scale: " + host + " is no IPv4 address");
  }
  okAt = std::make_unique<std::atomic<int64_t>[]>(list.size());
  attemptAt = std::make_unique<std::atomic<int64_t>[]>(list.size());
  endedAt = std::make_unique<std::atomic<int64_t>[]>(list.size());

  // The relay's own library context, as nodra-peer uses it: a peer
  // certificate parses for a third of the default's cost, and this client
  // shares the two cores with the relay it measures.
  ctx = SSL_CTX_new_ex(relay::tlsLibrary(), nullptr, TLS_client_method());
  if (ctx == nullptr) throw std::runtime_error("scale: no TLS client context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // Idle sessions are nearly all of this process, as of the relay.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  static constexpr unsigned char kAlpn[] = "\x0dnodra-relay/1";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  BIO* b = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (ca == nullptr) throw std::runtime_error("scale: the CA does not parse");
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) throw std::runtime_error("scale: epoll_create1 failed");
  th = std::thread([this] { loop(); });
}

SessionCrowd::Impl::~Impl() {
  stop = true;
  th.join();
  for (Conn& c : conns) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(ep);
  SSL_CTX_free(ctx);
}

Clock::duration SessionCrowd::Impl::sayInterval() {
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  return std::chrono::duration_cast<Clock::duration>(kSayEvery * jitter(rng));
}

void SessionCrowd::Impl::note(std::map<std::string, int>& kinds, const std::string& text) {
  std::lock_guard lock(mu);
  if (kinds.size() < kMaxKinds || kinds.contains(text)) kinds[text]++;
}

void SessionCrowd::Impl::loop() {
  epoll_event events[512];
  auto nextSweep = Clock::now();
  while (!stop) {
    int n = ::epoll_wait(ep, events, 512, 20);
    for (int k = 0; k < n; k++) {
      auto i = static_cast<uint32_t>(events[k].data.u64);
      auto gen = static_cast<uint32_t>(events[k].data.u64 >> 32);
      if (conns[i].phase != Phase::down && conns[i].gen == gen) drive(i);
    }
    takeOpen();
    auto now = Clock::now();
    if (now >= nextSweep) {
      sweep(now);
      nextSweep = now + kSweep;
    }
    startReady();
  }
}

void SessionCrowd::Impl::takeOpen() {
  int asked = openAsked.exchange(-1);
  if (asked < 0) return;
  limit = asked;
  for (uint32_t i = 0; i < conns.size(); i++) {
    Conn& c = conns[i];
    c.keep = true;
    if (c.phase == Phase::down && !c.queued) {
      c.queued = true;
      ready.push_back(i);
    }
  }
}

// Moves due retries to the ready queue and sends the Say pings that are due.
void SessionCrowd::Impl::sweep(Clock::time_point now) {
  while (!retries.empty() && retries.top().first <= ticks(now)) {
    ready.push_back(retries.top().second);
    retries.pop();
  }
  for (uint32_t i = 0; i < conns.size(); i++) {
    Conn& c = conns[i];
    if (c.phase != Phase::up || c.sayAt > now) continue;
    c.sayAt = now + sayInterval();
    c.out += sayLine();
    says++;
    if (flush(i)) watch(i);
  }
}

void SessionCrowd::Impl::startReady() {
  while (!ready.empty() && (limit == 0 || inFlight < limit)) {
    uint32_t i = ready.front();
    ready.pop_front();
    conns[i].queued = false;
    if (conns[i].phase == Phase::down && conns[i].keep) connect(i);
  }
}

void SessionCrowd::Impl::connect(uint32_t i) {
  Conn& c = conns[i];
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return end(i, std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.gen++;
  c.phase = Phase::connecting;
  c.started = Clock::now();
  c.interest = 0;
  c.in.clear();
  c.out.clear();
  inFlight++;
  if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&relayAddr), sizeof relayAddr) != 0 &&
      errno != EINPROGRESS) {
    return end(i, std::string("connect: ") + std::strerror(errno));
  }
  watch(i);
}

// Whatever the connection can do now, in the order of its phases.
void SessionCrowd::Impl::drive(uint32_t i) {
  Conn& c = conns[i];
  c.writeBlocked = false;
  if (c.phase == Phase::connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return end(i, std::string("connect: ") + std::strerror(err));
    const NodraIdentity& id = ids[i];
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_tlsext_host_name(c.ssl, "relay.test");
    SSL_set1_host(c.ssl, "relay.test");
    SSL_use_certificate(c.ssl, id.cert);
    SSL_use_PrivateKey(c.ssl, id.key);
    SSL_set_connect_state(c.ssl);
    c.phase = Phase::handshaking;
  }
  if (c.phase == Phase::handshaking && !handshake(i)) return;
  if (c.phase == Phase::answer || c.phase == Phase::up) {
    if (!flush(i) || !readLines(i)) return;
  }
  watch(i);
}

// False when the connection ended.
bool SessionCrowd::Impl::handshake(uint32_t i) {
  Conn& c = conns[i];
  int r = SSL_do_handshake(c.ssl);
  if (r == 1) {
    c.phase = Phase::answer;
    c.out = relay::encodeLine(relay::Hello{.Op = "control", .Name = ids[i].name, .Outside = true});
    return true;
  }
  switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return true;
    case SSL_ERROR_WANT_WRITE:
      c.writeBlocked = true;
      return true;
    default:
      end(i, sslReason("handshake"));
      return false;
  }
}

bool SessionCrowd::Impl::flush(uint32_t i) {
  Conn& c = conns[i];
  while (!c.out.empty()) {
    int r = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
    if (r > 0) {
      c.out.erase(0, static_cast<size_t>(r));
      continue;
    }
    switch (SSL_get_error(c.ssl, r)) {
      case SSL_ERROR_WANT_WRITE:
        c.writeBlocked = true;
        return true;
      case SSL_ERROR_WANT_READ:
        return true;
      default:
        end(i, sslReason("write"));
        return false;
    }
  }
  return true;
}

// Reads everything OpenSSL can give now: epoll only knows the socket, not
// what OpenSSL already holds. False when the connection ended.
bool SessionCrowd::Impl::readLines(uint32_t i) {
  Conn& c = conns[i];
  char buf[4096];
  for (;;) {
    errno = 0;  // an end without close_notify leaves it as it was
    int r = SSL_read(c.ssl, buf, sizeof buf);
    if (r > 0) {
      c.in.append(buf, static_cast<size_t>(r));
      for (size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
        std::string line = c.in.substr(0, nl + 1);
        c.in.erase(0, nl + 1);
        if (c.phase == Phase::answer) {
          answered(i, line);
          if (c.phase == Phase::down) return false;
        } else {
          pings++;  // nothing but pings comes: no outside client asks for these nodras
        }
      }
      continue;
    }
    switch (SSL_get_error(c.ssl, r)) {
      case SSL_ERROR_WANT_READ:
        return true;
      case SSL_ERROR_WANT_WRITE:
        c.writeBlocked = true;
        return true;
      case SSL_ERROR_ZERO_RETURN:
        end(i, "closed by the relay");
        return false;
      case SSL_ERROR_SYSCALL:
        end(i, errno != 0 ? std::string("read: ") + std::strerror(errno) : "closed by the relay");
        return false;
      default:
        end(i, sslReason("read"));
        return false;
    }
  }
}

void SessionCrowd::Impl::answered(uint32_t i, const std::string& line) {
  relay::Reply reply;
  if (!relay::decodeLine(line, reply) || !reply.OK) {
    std::string text = reply.Problem.empty() ? "an answer that is no ok: " + line : reply.Problem;
    return end(i, text, true);
  }
  Conn& c = conns[i];
  c.phase = Phase::up;
  c.sayAt = Clock::now() + sayInterval();
  inFlight--;
  attemptAt[i] = ticks(c.started);
  okAt[i] = ticks(Clock::now());
  up++;
  oks++;
}

// Every connection leaves here. An attempt is made again a moment later, a
// session that was up at once: a nodra that lost its relay wants it back.
void SessionCrowd::Impl::end(uint32_t i, const std::string& reason, bool refusal) {
  Conn& c = conns[i];
  bool wasUp = c.phase == Phase::up;
  if (!wasUp && c.phase != Phase::down) inFlight--;
  if (c.ssl != nullptr) SSL_free(c.ssl);
  if (c.fd >= 0) ::close(c.fd);  // which also takes it out of the epoll set
  c.ssl = nullptr;
  c.fd = -1;
  c.phase = Phase::down;
  auto now = Clock::now();
  if (wasUp) {
    up--;
    ended++;
    endedAt[i] = ticks(now);
    c.keep = reconnect;
  } else if (ticks(c.started) < countsSince) {
    // Begun before the counts were reset: to the relay killed, not to the
    // one started again.
  } else if (refusal) {
    refused++;
    note(refusalKinds, reason);
  } else {
    failed++;
    note(failureKinds, reason);
  }
  if (!c.keep || c.queued) return;
  c.queued = true;
  if (wasUp) {
    ready.push_back(i);
  } else {
    retries.push({ticks(now + kRetry), i});
  }
}

void SessionCrowd::Impl::watch(uint32_t i) {
  Conn& c = conns[i];
  uint32_t want =
      c.phase == Phase::connecting ? EPOLLOUT : EPOLLIN | (c.writeBlocked ? EPOLLOUT : 0u);
  if (want == c.interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = (static_cast<uint64_t>(c.gen) << 32) | i;
  ::epoll_ctl(ep, c.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
  c.interest = want;
}

SessionCrowd::SessionCrowd(const std::vector<NodraIdentity>& ids, const std::string& host, int port,
                           const std::string& caPem)
    : impl_(std::make_unique<Impl>(ids, host, port, caPem)) {}

SessionCrowd::~SessionCrowd() = default;

void SessionCrowd::open(int inFlight) { impl_->openAsked = std::max(0, inFlight); }

void SessionCrowd::setReconnect(bool on) { impl_->reconnect = on; }

SessionCrowd::Counts SessionCrowd::counts() const {
  const Impl& m = *impl_;
  return {m.up, m.oks, m.refused, m.failed, m.ended, m.pings, m.says};
}

void SessionCrowd::resetCounts() {
  Impl& m = *impl_;
  m.oks = m.refused = m.failed = m.ended = 0;
  m.pings = m.says = 0;
  m.countsSince = ticks(Clock::now());
  std::lock_guard lock(m.mu);
  m.refusalKinds.clear();
  m.failureKinds.clear();
}

std::vector<std::pair<std::string, int>> SessionCrowd::refusals() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->refusalKinds.begin(), impl_->refusalKinds.end()};
}

std::vector<std::pair<std::string, int>> SessionCrowd::failures() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->failureKinds.begin(), impl_->failureKinds.end()};
}

SessionCrowd::Clock::time_point SessionCrowd::okAt(size_t i) const {
  return fromTicks(impl_->okAt[i]);
}

SessionCrowd::Clock::time_point SessionCrowd::attemptAt(size_t i) const {
  return fromTicks(impl_->attemptAt[i]);
}

SessionCrowd::Clock::time_point SessionCrowd::endedAt(size_t i) const {
  return fromTicks(impl_->endedAt[i]);
}

}  // namespace nodra::bench
