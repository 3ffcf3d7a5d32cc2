// The socket side of a connection: addresses, deadlines, writes and close.
#include "relay/conn.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <cstring>

namespace nodra::relay {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kNever = INT64_MAX;

int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

std::string addressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// The most ciphertext a connection queues before its reads stop producing
// more (answers to the peer's key updates, say) until it has left.
constexpr size_t kMaxQueued = 64 * 1024;

}  // namespace

Error timeoutError() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }
Error eofError() { return Error("EOF").tagged("eof"); }
Error closedError() { return Error("use of closed network connection").tagged("closed"); }
bool isEOF(const Error& e) { return e.isKind("eof"); }

Conn::Conn(tcp::socket sock, std::atomic<int>* load)
    : sock_(std::move(sock)), load_(load), timer_(sock_.get_executor()), signal_(sock_.get_executor()) {
  asio::error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  signal_.expires_at(asio::steady_timer::time_point::max());
}

Conn::~Conn() {
  if (load_ != nullptr) load_->fetch_sub(1, std::memory_order_relaxed);
  releaseGreeting();
  SSL_free(ssl_);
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

bool Conn::readExpired() const { return nowNs() >= readDeadline_.load(); }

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

awaitable<Result<>> Conn::waitSocket() {
  if (readExpired()) co_return fail(timeoutError());
  asio::error_code ec = std::get<0>(co_await sock_.async_wait(tcp::socket::wait_read, nothrow));
  if (closed_) co_return fail(closedError());
  if (readExpired()) co_return fail(timeoutError());
  if (ec) co_return fail(Error::sys("read", ec.value()));
  co_return Result<>{};
}

void Conn::sendNow(std::string_view bytes) {
  if (bytes.empty() || closed_) return;
  asio::error_code ec;
  sock_.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);  // best effort: never wait for it
}

awaitable<Result<>> Conn::write(std::string_view data) {
  if (closed_) co_return fail(closedError());
  if (writeErr_) co_return fail(*writeErr_);
  if (!tls_) {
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
    bool sealed = records_->seal(data, out_);
    produced_ += out_.size() - before;
    if (!sealed) co_return fail("tls: a record could not be sealed");
  } else {
    size_t done = 0;
    while (done < data.size()) {
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
      if (r != 1) co_return fail(sslError(r, "tls"));
      done += n;
    }
    // OpenSSL keeps a record's worth of write buffer after every write; a
    // connection that only writes now and then (a control session whose
    // records stay with OpenSSL) must not keep it in between.
    if (!bulk_) SSL_free_buffers(ssl_);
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

bool Conn::outputFull() const { return out_.size() >= kMaxQueued; }

void Conn::trim() {
  if (!flushing_) {
    if (out_.empty()) std::string().swap(out_);
    std::string().swap(sending_);
  }
  inbox_.rest();
}

void Conn::close(bool alert) {
  if (closed_) return;
  if (tls_ && handshook_ && !flushing_ && !writeErr_) {
    if (alert && out_.empty()) {
      if (records_ != nullptr) {
        records_->sealCloseNotify(out_);
      } else {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
      }
    }
    // Whole records only, nothing of them sent yet: the close alert, or the
    // alert OpenSSL queued when a read failed, which tells the peer why.
    sendNow(out_);
    out_.clear();
  }
  closed_ = true;
  asio::error_code ec;
  sock_.close(ec);
  timer_.cancel();
  signal_.cancel();
  inbox_.clear();
  releaseGreeting();
  takeover_.reset();  // the secrets go as soon as nothing can use them
}

}  // namespace nodra::relay
