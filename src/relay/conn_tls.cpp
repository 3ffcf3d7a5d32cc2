// The TLS side of a connection: OpenSSL over a BIO of our own that hands it
// whole records from the Inbox, the handshake, reading, and the take-over of
// the records by the relay's own record layer.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/tls1.h>

#include <cstring>

#include "relay/conn.h"

namespace nodra::relay {
namespace {

// Records without application data a peer may send in a row (key updates,
// tickets); OpenSSL limits empty ones the same way.
constexpr int kMaxNonDataRun = 32;
// Socket reads one call to read may make before the loop runs others.
constexpr int kFillsPerRead = 4;

constexpr uint8_t kApplicationData = 23;

}  // namespace

// The BIO between OpenSSL and the connection's Inbox: reads take whole
// records of the ciphertext received, writes gather what is to be sent.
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
  // can have goes in at once, for OpenSSL to refuse. A peer that sends too
  // many records without data gets nothing more: OpenSSL would otherwise
  // take all of them, however many, in one read.
  static int read(BIO* b, char* out, int len) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (c->nonDataRun_ > kMaxNonDataRun) return -1;
    Inbox& in = c->inbox_;
    if (c->bioRecordLeft_ == 0) {
      if (!in.recordThere()) {
        if (c->inEOF_) return 0;
        BIO_set_retry_read(b);
        return -1;
      }
      c->bioRecordLeft_ = kRecordHeader + in.headBodyLength();
    }
    if (in.empty()) {
      if (c->inEOF_) return 0;
      BIO_set_retry_read(b);
      return -1;
    }
    size_t n = std::min({in.size(), static_cast<size_t>(len), c->bioRecordLeft_});
    c->bioRecordLeft_ -= n;
    c->readByOpenSSL_ += n;
    std::memcpy(out, in.data(), n);
    in.consume(n);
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

Conn::Takeover::~Takeover() {
  OPENSSL_cleanse(clientSecret.data(), clientSecret.size());
  OPENSSL_cleanse(serverSecret.data(), serverSecret.size());
}

Conn::Takeover* Conn::takeover() {
  if (recordsDecided_) return nullptr;
  if (takeover_ == nullptr) takeover_ = std::make_unique<Takeover>();
  return takeover_.get();
}

// What OpenSSL tells of its work: the traffic secrets (from the key log,
// which hands them over without our logging anything), every record after
// the handshake, and what each carried.
struct TlsWatch {
  static Conn* of(const SSL* ssl) { return static_cast<Conn*>(SSL_get_app_data(ssl)); }

  static void keylog(const SSL* ssl, const char* line) {
    std::string_view l(line);
    bool client = l.starts_with("CLIENT_TRAFFIC_SECRET_0 ");
    if (!client && !l.starts_with("SERVER_TRAFFIC_SECRET_0 ")) return;
    Conn* c = of(ssl);
    Conn::Takeover* t = c != nullptr ? c->takeover() : nullptr;
    if (t == nullptr) return;
    std::string& to = client ? t->clientSecret : t->serverSecret;
    std::string_view hex = l.substr(l.rfind(' ') + 1);
    // Sized once and filled in place: growing it would leave copies of the
    // secret behind in freed memory.
    OPENSSL_cleanse(to.data(), to.size());
    to.assign(hex.size() / 2, '\0');
    auto nibble = [](char x) { return x <= '9' ? x - '0' : (x | 0x20) - 'a' + 10; };
    for (size_t i = 0; i < to.size(); i++) {
      to[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
  }

  static void message(int written, int, int type, const void* buf, size_t len, SSL* ssl, void*) {
    if (!SSL_is_init_finished(ssl)) return;
    Conn* c = of(ssl);
    if (c == nullptr) return;
    if (type == SSL3_RT_HEADER) {
      if (Conn::Takeover* t = c->takeover()) ++(written != 0 ? t->sealed : t->opened);
      return;
    }
    bool data = true;
    if (type == SSL3_RT_INNER_CONTENT_TYPE && len == 1) {
      // Each record once, by what it carried.
      data = *static_cast<const uint8_t*>(buf) == kApplicationData;
      if (written == 0) c->nonDataRun_ = data ? 0 : c->nonDataRun_ + 1;
    } else if (type == SSL3_RT_HANDSHAKE || type == SSL3_RT_ALERT) {
      data = false;
    } else {
      return;
    }
    if (!data && !c->postHandshakeSeen_) {
      // Whatever OpenSSL holds of a key update or a ticket, or a key it
      // moved to, is its own: the records stay with it from now on.
      c->postHandshakeSeen_ = true;
      c->wantRecords_ = false;
      c->recordsDecided_ = true;
      c->takeover_.reset();
    }
  }
};

void Conn::allowRecordTakeover(SSL_CTX* ctx) {
  SSL_CTX_set_keylog_callback(ctx, TlsWatch::keylog);
  SSL_CTX_set_msg_callback(ctx, TlsWatch::message);
}

void Conn::startServerTls(ServerTls& tls) {
  tls_ = true;
  ssl_ = tls.newSsl();
  BIO* b = BIO_new(ConnBio::method());
  BIO_set_data(b, this);
  SSL_set_bio(ssl_, b, b);
  SSL_set_app_data(ssl_, this);
  SSL_set_accept_state(ssl_);
  // The ClientHello the peek read is the first thing OpenSSL reads.
  inbox_.append(recorded_);
  std::string().swap(recorded_);
}

void Conn::startClientTls(SSL_CTX* ctx, const std::string& sni) {
  tls_ = true;
  ssl_ = SSL_new(ctx);
  BIO* b = BIO_new(ConnBio::method());
  BIO_set_data(b, this);
  SSL_set_bio(ssl_, b, b);
  SSL_set_app_data(ssl_, this);
  SSL_set_tlsext_host_name(ssl_, sni.c_str());
  SSL_set_connect_state(ssl_);
}

Error Conn::sslError(int ret, std::string_view what) {
  int e = SSL_get_error(ssl_, ret);
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return eofError();
  if (nonDataRun_ > kMaxNonDataRun) return Error(fmt::format("{}: too many records without data", what));
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    return Error(fmt::format("{}: {}", what, reason != nullptr ? reason : "TLS failure"));
  }
  if (inEOF_) return eofError();
  return Error(fmt::format("{}: TLS failure", what));
}

// Reads what the socket has now, room made for the rest of the record at
// the Inbox's head at least. The bytes stay in the Inbox, whatever its
// storage, until a reader consumes them.
Conn::Fill Conn::fillNow(Error& err) {
  if (closed_) {
    err = closedError();
    return Fill::end;
  }
  if (inEOF_) {
    err = eofError();
    return Fill::end;
  }
  auto room = inbox_.room(inbox_.missing(), bulk_ && handshook_);
  if (!handshook_ && !holdGreeting(inbox_.capacity())) {
    err = greetingsFull();
    return Fill::end;
  }
  asio::error_code ec;
  size_t n = sock_.read_some(asio::buffer(room.data(), room.size()), ec);
  if (!ec) {
    inbox_.commit(n);
    return Fill::data;
  }
  if (wouldBlock(ec)) return Fill::wait;
  if (isEnd(ec)) {
    inEOF_ = true;
    err = eofError();
  } else {
    err = Error::sys("read", ec.value());
  }
  return Fill::end;
}

// fillNow() for a read that has taken fills reads so far: once it did its
// share, or enough answers (to key updates) wait to leave, it reads no more
// and the caller sends them and lets the loop run others first.
Conn::Fill Conn::fillWithin(int& fills, Error& err) {
  if (fills == kFillsPerRead || outputFull()) {
    yieldDue_ = true;
    return Fill::wait;
  }
  Fill f = fillNow(err);
  if (f == Fill::data) fills++;
  return f;
}

awaitable<Result<>> Conn::fill() {
  for (;;) {
    // Before every read, not only before a wait: a peer that trickles
    // bytes is held to the same deadline as a silent one.
    if (readExpired()) co_return fail(timeoutError());
    Error err;
    switch (fillNow(err)) {
      case Fill::data: co_return Result<>{};
      case Fill::end: co_return fail(err);
      case Fill::wait: break;
    }
    if (auto w = co_await waitSocket(); !w) co_return fail(w.error());
  }
}

awaitable<Result<>> Conn::handshake(std::string_view first) {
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
      releaseGreeting();
      co_return Result<>{};
    }
    if (e == SSL_ERROR_WANT_READ) {
      auto f = co_await fill();
      if (!f) co_return fail(f.error());
    }
  }
}

// Through OpenSSL: as much as cap takes of what is there now, taking the
// records over between two of them once that is wanted.
Result<size_t> Conn::readTls(char* buf, size_t cap) {
  size_t n = 0;
  int fills = 0;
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
      switch (fillWithin(fills, err)) {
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

// The records are taken over only where OpenSSL holds nothing: no part of a
// record (it is given whole ones), nothing read and not handed out, and no
// post-handshake message was ever seen (one split over records, or a key
// OpenSSL moved to, would be lost to us). The sequence numbers then stand
// where OpenSSL's counting left them.
bool Conn::tryTakeOver() {
  if (!wantRecords_ || !handshook_) return false;
  if (SSL_has_pending(ssl_) == 1 || bioRecordLeft_ != 0) return false;
  wantRecords_ = false;
  recordsDecided_ = true;  // from here on, either taken over or left to OpenSSL
  std::unique_ptr<Takeover> t = std::move(takeover_);
  if (t != nullptr && !postHandshakeSeen_ && !t->clientSecret.empty() && !t->serverSecret.empty()) {
    bool server = SSL_is_server(ssl_) == 1;
    // Moved, not copied: the only copies are the record layer's own.
    TlsRecords::Direction in{std::move(server ? t->clientSecret : t->serverSecret), t->opened};
    TlsRecords::Direction out{std::move(server ? t->serverSecret : t->clientSecret), t->sealed};
    records_ = TlsRecords::make(SSL_get_current_cipher(ssl_), std::move(in), std::move(out), server);
  }
  if (records_ == nullptr) return false;
  // OpenSSL has no part in the connection any more; what it held (the
  // connection object, its buffers, the peer's certificate) is most of an
  // idle session's memory.
  SSL_free(ssl_);
  ssl_ = nullptr;
  return true;
}

// Through the record layer: whole records opened straight into buf.
Result<size_t> Conn::readRecords(char* buf, size_t cap) {
  if (readErr_) return fail(*readErr_);
  size_t n = 0;
  int fills = 0;
  for (;;) {
    auto o = records_->open(inbox_.data(), inbox_.size(), buf + n, cap - n);
    inbox_.consume(o.used);
    n += o.produced;
    if (o.state != TlsRecords::Opened::State::ok) {
      bool end = o.state == TlsRecords::Opened::State::end;
      readErr_ = std::make_unique<Error>(end ? eofError() : Error(o.problem));
      // The peer learns why, when nothing of ours is on its way that the
      // alert could cut into.
      if (o.alert != 0 && !flushing_ && out_.empty()) {
        std::string alert;
        if (records_->sealAlert(o.alert, alert)) sendNow(alert);
      }
      if (n > 0) return n;  // the end is reported by the next call
      return fail(*readErr_);
    }
    if (n == cap) return n;
    Error err;
    switch (fillWithin(fills, err)) {
      case Fill::data: continue;
      case Fill::wait: return n;
      case Fill::end:
        if (n > 0) return n;
        return fail(err);
    }
  }
}

bool Conn::recordsAnswerDue() const { return records_ != nullptr && records_->answerDue(); }

awaitable<Result<>> Conn::flushPending() {
  if (flushing_) co_return Result<>{};
  if (recordsAnswerDue()) {
    size_t before = out_.size();
    if (!records_->sealDue(out_)) co_return fail("tls: a record could not be sealed");
    produced_ += out_.size() - before;
  }
  if (out_.empty()) co_return Result<>{};
  co_return co_await flush();
}

}  // namespace nodra::relay
