#include "relay/conn.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/tls1.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "relay/client_hello.h"
#include "relay/tls_library.h"

namespace nodra::relay {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kNever = INT64_MAX;

int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

// Free buffers kept for reuse; beyond this many they go back to the system.
constexpr size_t kKeepFree = 64;
std::mutex poolMu;
std::vector<char*>& freeList() {
  static auto* list = new std::vector<char*>();
  return *list;
}

std::string addressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace

char* Buffers::take() {
  {
    std::lock_guard lock(poolMu);
    auto& list = freeList();
    if (!list.empty()) {
      char* p = list.back();
      list.pop_back();
      return p;
    }
  }
  return new char[kSize];
}

void Buffers::give(char* p) {
  if (p == nullptr) return;
  {
    std::lock_guard lock(poolMu);
    auto& list = freeList();
    if (list.size() < kKeepFree) {
      list.push_back(p);
      return;
    }
  }
  delete[] p;
}

Error timeoutError() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }
Error eofError() { return Error("EOF").tagged("eof"); }
Error closedError() { return Error("use of closed network connection").tagged("closed"); }
bool isEOF(const Error& e) { return e.isKind("eof"); }

// The BIO between OpenSSL and the connection's own buffers: reads take the
// ciphertext already received, writes gather what is to be sent.
struct ConnBio {
  static int write(BIO* b, const char* data, int len) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    c->out_.append(data, static_cast<size_t>(len));
    c->produced_ += static_cast<uint64_t>(len);
    return len;
  }
  // OpenSSL gets whole records only (it asks for a header, then for its
  // body): then it never holds part of one, and the record layer can be
  // taken over from it between any two records. A length no TLS 1.3 record
  // can have goes in at once, for OpenSSL to refuse.
  static int read(BIO* b, char* out, int len) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    size_t avail = c->inEnd_ - c->inPos_;
    if (c->bioRecordLeft_ == 0) {
      constexpr size_t kHeader = 5, kMaxBody = 16384 + 256;
      size_t body = 0;
      if (avail >= kHeader) {
        const auto* h = reinterpret_cast<const uint8_t*>(c->in_ + c->inPos_);
        body = static_cast<size_t>(h[3]) << 8 | h[4];
      }
      if (avail < kHeader || (body <= kMaxBody && avail < kHeader + body)) {
        if (c->inEOF_) return 0;
        BIO_set_retry_read(b);
        return -1;
      }
      c->bioRecordLeft_ = kHeader + body;
    }
    if (avail == 0) {
      if (c->inEOF_) return 0;
      BIO_set_retry_read(b);
      return -1;
    }
    size_t n = std::min({avail, static_cast<size_t>(len), c->bioRecordLeft_});
    c->bioRecordLeft_ -= n;
    std::memcpy(out, c->in_ + c->inPos_, n);
    c->inPos_ += n;
    return static_cast<int>(n);
  }
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nodra conn");
      BIO_meth_set_write(mm, write);
      BIO_meth_set_read(mm, read);
      BIO_meth_set_ctrl(mm, ctrl);
      BIO_meth_set_create(mm, create);
      return mm;
    }();
    return m;
  }
};

// What the record take-over needs to know of OpenSSL's work: the traffic
// secrets (from the key log, which hands them over without our logging
// anything), and, from the message callback, every record header sealed or
// opened after the handshake and any key update.
struct Conn::Takeover {
  std::string clientSecret, serverSecret;
  uint64_t sealed = 0, opened = 0;  // records after the handshake
  bool keysMoved = false;
  ~Takeover() {
    OPENSSL_cleanse(clientSecret.data(), clientSecret.size());
    OPENSSL_cleanse(serverSecret.data(), serverSecret.size());
  }
};

Conn::Takeover* Conn::takeover() {
  if (recordsDecided_) return nullptr;
  if (takeover_ == nullptr) takeover_ = std::make_unique<Takeover>();
  return takeover_.get();
}

struct TlsWatch {
  static Conn::Takeover* of(const SSL* ssl) {
    auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
    return c != nullptr ? c->takeover() : nullptr;
  }
  static void keylog(const SSL* ssl, const char* line) {
    std::string_view l(line);
    bool client = l.starts_with("CLIENT_TRAFFIC_SECRET_0 ");
    if (!client && !l.starts_with("SERVER_TRAFFIC_SECRET_0 ")) return;
    Conn::Takeover* t = of(ssl);
    if (t == nullptr) return;
    std::string* to = client ? &t->clientSecret : &t->serverSecret;
    std::string_view hex = l.substr(l.rfind(' ') + 1);
    to->clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      auto nibble = [](char x) { return x <= '9' ? x - '0' : (x | 0x20) - 'a' + 10; };
      to->push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
  }
  static void message(int written, int, int type, const void* buf, size_t len, SSL* ssl, void*) {
    if (type == SSL3_RT_HEADER) {
      if (!SSL_is_init_finished(ssl)) return;
      if (Conn::Takeover* t = of(ssl)) ++(written != 0 ? t->sealed : t->opened);
    } else if (type == SSL3_RT_HANDSHAKE && len > 0 &&
               static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE) {
      if (Conn::Takeover* t = of(ssl)) t->keysMoved = true;
    }
  }
};

void Conn::allowRecordTakeover(SSL_CTX* ctx) {
  SSL_CTX_set_keylog_callback(ctx, TlsWatch::keylog);
  SSL_CTX_set_msg_callback(ctx, TlsWatch::message);
}

namespace {

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    if (i + 1 + n > inlen) break;
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), n);
    if (proto == kAlpn) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // the no_application_protocol alert
}

}  // namespace

// Installs the relay's certificate for the server name the peek found.
int clientHelloCb(SSL* ssl, int* al, void*) {
  auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
  auto* tls = static_cast<ServerTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (tls == nullptr || !tls->certificate) {
    *al = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  auto cert = tls->certificate(c->serverName_);
  if (!cert || !*cert || !tls->install(ssl, *cert)) {
    *al = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

namespace {

SSL_CTX* newServerContext(ServerTls* owner) {
  SSL_CTX* ctx = SSL_CTX_new_ex(tlsLibrary(), nullptr, TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Any certificate will do: the nodra is known by its public key, and the
  // handshake still makes it prove that it holds the private key.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  // Nor is a chain built for it: that would only check a self-signature
  // that nothing relies on, at the cost of a signature check per handshake.
  SSL_CTX_set_cert_verify_callback(ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  SSL_CTX_set_client_hello_cb(ctx, clientHelloCb, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, nullptr);
  SSL_CTX_set_app_data(ctx, owner);
  Conn::allowRecordTakeover(ctx);
  return ctx;
}

}  // namespace

ServerTls::ServerTls(CertificateFunc f) : certificate(std::move(f)) {
  ctx = newServerContext(this);
}

ServerTls::~ServerTls() {
  SSL_CTX_free(ctx);
  SSL_CTX_free(currentCtx_);
}

SSL* ServerTls::newSsl() {
  SSL_CTX* from;
  {
    std::lock_guard lock(mu_);
    from = currentCtx_ != nullptr ? currentCtx_ : ctx;
    SSL_CTX_up_ref(from);
  }
  SSL* ssl = SSL_new(from);
  SSL_CTX_free(from);
  return ssl;
}

bool ServerTls::install(SSL* ssl, const CertificateRef& cert) {
  std::lock_guard lock(mu_);
  if (cert != current_) {
    SSL_CTX* made = newServerContext(this);
    if (SSL_CTX_use_cert_and_key(made, cert->leaf(), cert->key(), cert->chain(), 1) != 1) {
      SSL_CTX_free(made);
      ERR_clear_error();
      return false;
    }
    SSL_CTX_free(currentCtx_);  // handshakes that use it hold their own reference
    currentCtx_ = made;
    current_ = cert;
  }
  return SSL_set_SSL_CTX(ssl, currentCtx_) != nullptr;
}

Conn::Conn(tcp::socket sock, std::atomic<int>* load)
    : sock_(std::move(sock)), load_(load), timer_(sock_.get_executor()), signal_(sock_.get_executor()) {
  asio::error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  signal_.expires_at(asio::steady_timer::time_point::max());
}

Conn::~Conn() {
  if (load_ != nullptr) load_->fetch_sub(1, std::memory_order_relaxed);
  SSL_free(ssl_);
  Buffers::give(in_);
}

void Conn::moveTo(const asio::any_io_executor& ex, std::atomic<int>* load) {
  if (sock_.get_executor() == ex) return;
  if (load_ != nullptr) load_->fetch_sub(1, std::memory_order_relaxed);
  load_ = load;
  if (load_ != nullptr) load_->fetch_add(1, std::memory_order_relaxed);
  clearDeadlines();
  asio::error_code ec;
  int fd = sock_.native_handle();
  int domain = AF_INET;
  socklen_t len = sizeof domain;
  ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
  tcp::socket moved(ex);
  moved.assign(domain == AF_INET6 ? tcp::v6() : tcp::v4(), sock_.release(ec), ec);
  moved.non_blocking(true, ec);
  sock_ = std::move(moved);
  // The old timer's wait ends as cancelled on the old loop and touches nothing.
  timer_ = asio::steady_timer(ex);
  timerArmed_ = false;
  ++timerGen_;
  signal_ = asio::steady_timer(ex);
  signal_.expires_at(asio::steady_timer::time_point::max());
}

const std::optional<tcp::endpoint>& Conn::peer() const {
  if (!peer_) {
    asio::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) peer_ = ep;
  }
  return peer_;
}

std::string Conn::remoteAddress() const {
  if (!peer()) return "";
  std::string host = addressText(peer_->address());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(peer_->port());
}

std::string Conn::clientAddress() const {
  if (!peer()) return "";
  return addressText(peer_->address());
}

void Conn::setReadDeadline(Clock::time_point t) {
  readDeadline_ = t.time_since_epoch().count();
  armTimer(t);
}

void Conn::setWriteDeadline(Clock::time_point t) {
  writeDeadline_ = t.time_since_epoch().count();
  armTimer(t);
}

void Conn::clearDeadlines() {
  readDeadline_ = kNever;
  writeDeadline_ = kNever;
}

bool Conn::expired() const {
  int64_t now = nowNs();
  return now >= readDeadline_.load() || now >= writeDeadline_.load();
}

// One timer serves both deadlines. It is moved earlier when needed and
// otherwise re-armed from its handler, so pushing a deadline forward for each
// line costs no timer operation.
void Conn::armTimer(Clock::time_point t) {
  int64_t at = t.time_since_epoch().count();
  if (timerArmed_ && nowNs() < timerAt_ && timerAt_ <= at) return;
  timerArmed_ = true;
  timerAt_ = at;
  uint64_t gen = ++timerGen_;
  timer_.expires_at(t);
  timer_.async_wait([w = weak_from_this(), gen](const asio::error_code& ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self) return;
    int64_t rd = self->readDeadline_, wd = self->writeDeadline_;
    // A connection handed to another task has no deadlines: touch nothing.
    if (rd == kNever && wd == kNever) return;
    if (gen != self->timerGen_) return;
    self->timerArmed_ = false;
    int64_t due = std::min(rd, wd);
    if (nowNs() >= due) {
      asio::error_code ignored;
      self->sock_.cancel(ignored);
      return;
    }
    self->armTimer(Clock::time_point(Clock::duration(due)));
  });
}

void Conn::startServerTls(ServerTls& tls) {
  ssl_ = tls.newSsl();
  BIO* b = BIO_new(ConnBio::method());
  BIO_set_data(b, this);
  SSL_set_bio(ssl_, b, b);
  SSL_set_app_data(ssl_, this);
  SSL_set_accept_state(ssl_);
}

void Conn::startClientTls(SSL_CTX* ctx, const std::string& sni) {
  ssl_ = SSL_new(ctx);
  BIO* b = BIO_new(ConnBio::method());
  BIO_set_data(b, this);
  SSL_set_bio(ssl_, b, b);
  SSL_set_app_data(ssl_, this);
  SSL_set_tlsext_host_name(ssl_, sni.c_str());
  SSL_set_connect_state(ssl_);
}

void Conn::dropTls() {
  SSL_free(ssl_);
  ssl_ = nullptr;
  records_.reset();
  peeking_ = false;
  out_.clear();
  inPos_ = inEnd_ = 0;
  releaseIn();
  std::string().swap(spill_);
}

Error Conn::sslError(int ret, std::string_view what) {
  int e = SSL_get_error(ssl_, ret);
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return eofError();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    return Error(fmt::format("{}: {}", what, reason != nullptr ? reason : "TLS failure"));
  }
  if (inEOF_) return eofError();
  return Error(fmt::format("{}: TLS failure", what));
}

void Conn::releaseIn() {
  if (in_ == nullptr) return;
  // The beginning of a record that waits for the rest of it is set aside in
  // a small string, so that a connection waiting for a slow peer does not
  // keep a large buffer.
  constexpr size_t kMaxSpill = 5 + 16384 + 256;
  size_t left = inEnd_ - inPos_;
  if (left > kMaxSpill) return;
  if (left > 0) spill_.assign(in_ + inPos_, left);
  Buffers::give(in_);
  in_ = nullptr;
  inPos_ = inEnd_ = 0;
}

Conn::Fill Conn::fillNow(Error& err) {
  if (closed_) {
    err = closedError();
    return Fill::end;
  }
  if (inEOF_) {
    err = eofError();
    return Fill::end;
  }
  if (in_ == nullptr) {
    in_ = Buffers::take();
    inPos_ = 0;
    inEnd_ = spill_.size();
    std::memcpy(in_, spill_.data(), spill_.size());
    std::string().swap(spill_);
  } else if (inPos_ == inEnd_) {
    inPos_ = inEnd_ = 0;
  } else if (inEnd_ == Buffers::kSize) {
    std::memmove(in_, in_ + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  asio::error_code ec;
  size_t n = sock_.read_some(asio::buffer(in_ + inEnd_, Buffers::kSize - inEnd_), ec);
  if (!ec) {
    if (peeking_) recorded_.append(in_ + inEnd_, n);
    inEnd_ += n;
    return Fill::data;
  }
  if (wouldBlock(ec)) {
    releaseIn();
    return Fill::wait;
  }
  if (isEnd(ec)) {
    inEOF_ = true;
    err = eofError();
  } else {
    err = Error::sys("read", ec.value());
  }
  return Fill::end;
}

awaitable<Result<>> Conn::fill() {
  for (;;) {
    Error err;
    switch (fillNow(err)) {
      case Fill::data: co_return Result<>{};
      case Fill::end: co_return fail(err);
      case Fill::wait: break;
    }
    if (nowNs() >= readDeadline_) co_return fail(timeoutError());
    asio::error_code ec = std::get<0>(co_await sock_.async_wait(tcp::socket::wait_read, nothrow));
    if (closed_) co_return fail(closedError());
    if (nowNs() >= readDeadline_) co_return fail(timeoutError());
    if (ec) co_return fail(Error::sys("read", ec.value()));
  }
}

awaitable<Result<std::string>> Conn::peek() {
  peeking_ = true;
  recorded_.clear();
  for (;;) {
    HelloPeek hello = peekClientHello(recorded_);
    if (hello.state == HelloPeek::State::found) {
      peeking_ = false;
      serverName_ = hello.serverName;
      co_return std::move(hello.serverName);
    }
    if (hello.state == HelloPeek::State::invalid) {
      peeking_ = false;
      co_return fail("tls: " + hello.problem);
    }
    auto f = co_await fill();
    if (!f) {
      peeking_ = false;
      co_return fail(f.error());
    }
  }
}

awaitable<Result<>> Conn::handshake(std::string_view first) {
  std::string().swap(recorded_);  // the ClientHello is OpenSSL's from here on
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    std::optional<Error> err;
    if (r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_CLIENT_HELLO_CB) {
      err = sslError(r, "tls");
    }
    for (size_t done = 0; r == 1 && !err && done < first.size();) {
      size_t n = 0;
      ERR_clear_error();
      if (int w = SSL_write_ex(ssl_, first.data() + done, first.size() - done, &n); w != 1) {
        err = sslError(w, "tls");
      }
      done += n;
    }
    if (!out_.empty()) {  // the handshake's own flight, or the alert of its failure
      auto f = co_await flush();
      if (!f && !err) err = f.error();
    }
    if (err) co_return fail(*err);
    if (r == 1) {
      handshook_ = true;
      co_return Result<>{};
    }
    if (e == SSL_ERROR_WANT_READ) {
      auto f = co_await fill();
      if (!f) co_return fail(f.error());
    }
  }
}

Result<size_t> Conn::tryRead(char* buf, size_t cap) {
  if (linePos_ < line_.size()) {
    size_t n = std::min(cap, line_.size() - linePos_);
    std::memcpy(buf, line_.data() + linePos_, n);
    linePos_ += n;
    if (linePos_ == line_.size()) {
      std::string().swap(line_);
      linePos_ = 0;
    }
    return n;
  }
  if (ssl_ == nullptr) {
    if (closed_) return fail(closedError());
    asio::error_code ec;
    size_t n = sock_.read_some(asio::buffer(buf, cap), ec);
    if (!ec) return n;
    if (wouldBlock(ec)) return size_t{0};
    if (isEnd(ec)) return fail(eofError());
    return fail(Error::sys("read", ec.value()));
  }
  if (records_ != nullptr || tryTakeOver()) return readRecords(buf, cap);
  size_t n = 0;
  for (;;) {
    ERR_clear_error();
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf + n, cap - n, &got);
    if (r == 1) {
      n += got;
      if (n == cap) return n;
      // Between two records, as soon as OpenSSL holds nothing more: a
      // stream that never pauses would otherwise never give the chance.
      if (tryTakeOver()) {
        auto more = readRecords(buf + n, cap - n);
        return n + (more ? *more : 0);  // a failure is met by the next call
      }
      continue;
    }
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) {
      Error err;
      switch (fillNow(err)) {
        case Fill::data: continue;
        case Fill::wait: return n;
        case Fill::end:
          if (n > 0) return n;  // the end is reported by the next call
          return fail(err);
      }
    }
    if (n > 0) return n;
    return fail(sslError(r, "tls"));
  }
}

void Conn::keepRecordsWithOpenSSL() {
  wantRecords_ = false;
  recordsDecided_ = true;
  takeover_.reset();
}

void Conn::takeOverRecords() {
  if (ssl_ == nullptr || recordsDecided_ || wantRecords_) return;
  wantRecords_ = true;
  tryTakeOver();
}

bool Conn::tryTakeOver() {
  if (!wantRecords_ || !handshook_) return false;
  // What OpenSSL has read but not handed out is read through it first.
  if (SSL_has_pending(ssl_) == 1) return false;
  wantRecords_ = false;
  recordsDecided_ = true;  // from here on, either taken over or left to OpenSSL
  std::unique_ptr<Takeover> t = std::move(takeover_);
  if (t != nullptr && !t->keysMoved) {
    bool server = SSL_is_server(ssl_) == 1;
    TlsRecords::Direction in{server ? t->clientSecret : t->serverSecret, t->opened};
    TlsRecords::Direction out{server ? t->serverSecret : t->clientSecret, t->sealed};
    records_ = TlsRecords::make(SSL_get_current_cipher(ssl_), in, out);
    OPENSSL_cleanse(in.secret.data(), in.secret.size());
    OPENSSL_cleanse(out.secret.data(), out.secret.size());
  }
  if (records_ != nullptr) SSL_free_buffers(ssl_);
  return records_ != nullptr;
}

Result<size_t> Conn::readRecords(char* buf, size_t cap) {
  if (readErr_) return fail(*readErr_);
  size_t n = 0;
  for (;;) {
    size_t before = out_.size();
    auto o = records_->open(in_ != nullptr ? in_ + inPos_ : nullptr, inEnd_ - inPos_, buf + n, cap - n, out_);
    produced_ += out_.size() - before;  // the answer to a key update, if any
    inPos_ += o.used;
    n += o.produced;
    if (o.state != TlsRecords::Opened::State::ok) {
      readErr_ = std::make_unique<Error>(o.state == TlsRecords::Opened::State::end ? eofError()
                                                                                 : Error(o.problem));
      if (n > 0) return n;  // the end is reported by the next call
      return fail(*readErr_);
    }
    if (n == cap) return n;
    Error err;
    switch (fillNow(err)) {
      case Fill::data: continue;
      case Fill::wait: return n;
      case Fill::end:
        if (n > 0) return n;
        return fail(err);
    }
  }
}

awaitable<Result<>> Conn::waitReadable() {
  if (linePos_ < line_.size() || inEOF_ || closed_ || readErr_) co_return Result<>{};
  if (records_ != nullptr && records_->holding()) co_return Result<>{};
  if (ssl_ != nullptr && records_ == nullptr && SSL_pending(ssl_) > 0) co_return Result<>{};
  // Bytes left in the buffer after a read that found nothing are the
  // beginning of a record, which only the socket can complete.

  // OpenSSL set up its record buffer for the read that found nothing and
  // keeps it while we wait, even with released buffers: free it (it stays
  // when it holds part of a record), or every idle connection keeps 18 KiB.
  if (ssl_ != nullptr) SSL_free_buffers(ssl_);
  trim();
  if (nowNs() >= readDeadline_) co_return fail(timeoutError());
  asio::error_code ec = std::get<0>(co_await sock_.async_wait(tcp::socket::wait_read, nothrow));
  if (closed_) co_return fail(closedError());
  if (nowNs() >= readDeadline_) co_return fail(timeoutError());
  if (ec) co_return fail(Error::sys("read", ec.value()));
  co_return Result<>{};
}

awaitable<Result<>> Conn::flushPending() {
  if (out_.empty() || flushing_) co_return Result<>{};
  co_return co_await flush();
}

awaitable<Result<size_t>> Conn::read(char* buf, size_t cap) {
  for (;;) {
    auto n = tryRead(buf, cap);
    if (!out_.empty() && !flushing_) (void)co_await flush();
    if (!n || *n > 0) co_return n;
    auto w = co_await waitReadable();
    if (!w) co_return fail(w.error());
  }
}

awaitable<Result<std::string>> Conn::readLine() {
  size_t scan = linePos_;
  for (;;) {
    size_t nl = line_.find('\n', scan);
    if (nl != std::string::npos) {
      std::string line = line_.substr(linePos_, nl + 1 - linePos_);
      linePos_ = nl + 1;
      if (linePos_ == line_.size()) {
        std::string().swap(line_);
        linePos_ = 0;
      }
      co_return line;
    }
    if (line_.size() - linePos_ >= kMaxLine) co_return fail("a line too long");
    if (linePos_ > 0) {
      line_.erase(0, linePos_);
      linePos_ = 0;
    }
    size_t have = line_.size();
    scan = have;
    // The buffer grows only for the moment of a read, so a connection that
    // waits for its next line holds no buffer.
    line_.resize(kMaxLine);
    std::string saved;
    auto n = [&]() -> Result<size_t> {
      // tryRead would hand the line's own bytes back: read below it.
      std::swap(saved, line_);
      auto r = tryRead(saved.data() + have, kMaxLine - have);
      std::swap(saved, line_);
      return r;
    }();
    if (!out_.empty() && !flushing_) (void)co_await flush();
    if (!n) {
      line_.clear();  // the part of a line read before the end is dropped
      linePos_ = 0;
      co_return fail(n.error());
    }
    line_.resize(have + *n);
    if (*n > 0) continue;
    if (line_.empty()) std::string().swap(line_);
    auto w = co_await waitReadable();
    if (!w) {
      line_.clear();
      co_return fail(w.error());
    }
  }
}

awaitable<Result<>> Conn::write(std::string_view data) {
  if (closed_) co_return fail(closedError());
  if (writeErr_) co_return fail(*writeErr_);
  if (ssl_ == nullptr) {
    if (!flushing_ && out_.empty()) {
      // Straight from the caller's buffer: no copy on the raw side.
      flushing_ = true;
      auto done = co_await asio::async_write(sock_, asio::buffer(data), nothrow);
      asio::error_code ec = std::get<0>(done);
      flushing_ = false;
      signal_.cancel();
      if (ec) {
        writeErr_ = closed_ ? closedError() : expired() ? timeoutError() : Error::sys("write", ec.value());
        co_return fail(*writeErr_);
      }
      co_return Result<>{};
    }
    out_.append(data);
    produced_ += data.size();
    co_return co_await flush();
  }
  // Room for all the records at once: growing by doubling, record by
  // record, would copy what is already there several times over.
  constexpr size_t kRecord = 16384, kRecordOverhead = 256;
  out_.reserve(out_.size() + data.size() + (data.size() / kRecord + 1) * kRecordOverhead);
  if (records_ != nullptr) {
    size_t before = out_.size();
    if (!records_->seal(data, out_)) co_return fail("tls: a record could not be sealed");
    produced_ += out_.size() - before;
    co_return co_await flush();
  }
  size_t done = 0;
  while (done < data.size()) {
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
    if (r != 1) co_return fail(sslError(r, "tls"));
    done += n;
  }
  co_return co_await flush();
}

awaitable<Result<>> Conn::writeWithin(std::string_view data, Clock::duration limit) {
  ++writers_;
  setWriteDeadline(Clock::now() + limit);
  auto r = co_await write(data);
  if (--writers_ == 0) writeDeadline_ = kNever;
  co_return r;
}

awaitable<Result<>> Conn::flush() {
  uint64_t target = produced_;
  for (;;) {
    if (writeErr_) co_return fail(*writeErr_);
    if (sent_ >= target) co_return Result<>{};
    if (closed_) co_return fail(closedError());
    if (flushing_) {
      (void)co_await signal_.async_wait(nothrow);
      continue;
    }
    flushing_ = true;
    while (!out_.empty() && !writeErr_) {
      sending_.swap(out_);
      auto done = co_await asio::async_write(sock_, asio::buffer(sending_), nothrow);
      asio::error_code ec = std::get<0>(done);
      size_t n = std::get<1>(done);
      sending_.clear();
      if (ec) {
        writeErr_ = closed_ ? closedError() : expired() ? timeoutError() : Error::sys("write", ec.value());
      } else {
        sent_ += n;
      }
    }
    flushing_ = false;
    signal_.cancel();
  }
}

void Conn::trim() {
  if (!flushing_) {
    if (out_.empty()) std::string().swap(out_);
    std::string().swap(sending_);
  }
  releaseIn();
}

void Conn::close(bool alert) {
  if (closed_) return;
  if (alert && ssl_ != nullptr && handshook_ && !flushing_ && !writeErr_ && out_.empty()) {
    if (records_ != nullptr) {
      records_->sealCloseNotify(out_);
    } else {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    if (!out_.empty()) {
      asio::error_code ec;
      sock_.send(asio::buffer(out_), 0, ec);  // best effort: never wait for it
      out_.clear();
    }
  }
  closed_ = true;
  asio::error_code ec;
  sock_.close(ec);
  timer_.cancel();
  signal_.cancel();
  inPos_ = inEnd_ = 0;
  releaseIn();
  std::string().swap(spill_);
}

}  // namespace nodra::relay
