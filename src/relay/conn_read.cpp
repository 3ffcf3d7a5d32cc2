// Reading a connection's plaintext: raw reads for the splice and nodra-peer,
// and the line reader, which owns what it read past its last line.
#include <cstring>

#include "relay/conn.h"

namespace nodra::relay {
namespace {

// Lines handed out, or socket reads made, before a reader lets the loop run
// others: a peer that keeps sending must not hold its loop.
constexpr int kTurnsPerYield = 16;

}  // namespace

Result<size_t> Conn::tryRead(char* buf, size_t cap) {
  if (restPos_ < rest_.size()) {
    size_t n = std::min(cap, rest_.size() - restPos_);
    std::memcpy(buf, rest_.data() + restPos_, n);
    restPos_ += n;
    if (restPos_ == rest_.size()) {
      std::string().swap(rest_);
      restPos_ = 0;
    }
    return n;
  }
  return readBelow(buf, cap);
}

Result<size_t> Conn::readBelow(char* buf, size_t cap) {
  yieldDue_ = false;
  if (++turns_ > kTurnsPerYield) {
    yieldDue_ = true;
    return size_t{0};
  }
  if (!tls_) {
    if (closed_) return fail(closedError());
    asio::error_code ec;
    size_t n = sock_.read_some(asio::buffer(buf, cap), ec);
    if (!ec) return n;
    if (wouldBlock(ec)) return size_t{0};
    if (isEnd(ec)) return fail(eofError());
    return fail(Error::sys("read", ec.value()));
  }
  if (records_ != nullptr || tryTakeOver()) return readRecords(buf, cap);
  return readTls(buf, cap);
}

bool Conn::readableNow() const {
  if (inEOF_ || closed_ || readErr_ || yieldDue_) return true;
  if (!tls_) return false;
  if (records_ != nullptr) return records_->holding() || inbox_.recordThere();
  return SSL_pending(ssl_) > 0 || inbox_.recordThere();
}

awaitable<Result<>> Conn::waitReadable() {
  if (restPos_ < rest_.size()) co_return Result<>{};
  co_return co_await waitBelow();
}

awaitable<Result<>> Conn::waitBelow() {
  turns_ = 0;
  if (readableNow()) {
    // More is there already: the others on this loop go first.
    yieldDue_ = false;
    co_await asio::post(sock_.get_executor(), asio::use_awaitable);
    co_return Result<>{};
  }
  // OpenSSL set up its record buffer for the read that found nothing and
  // keeps it while we wait, even with released buffers: free it (it stays
  // when it holds part of a record), or every idle connection keeps 18 KiB.
  if (ssl_ != nullptr && records_ == nullptr) SSL_free_buffers(ssl_);
  trim();
  co_return co_await waitSocket();
}

awaitable<Result<size_t>> Conn::read(char* buf, size_t cap) {
  for (;;) {
    auto n = tryRead(buf, cap);
    if (hasPendingOutput()) (void)co_await flushPending();
    if (!n || *n > 0) co_return n;
    auto w = co_await waitReadable();
    if (!w) co_return fail(w.error());
  }
}

awaitable<Result<std::string>> Conn::readLine() {
  size_t scanned = restPos_;
  for (;;) {
    size_t nl = rest_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = rest_.substr(restPos_, nl + 1 - restPos_);
      restPos_ = nl + 1;
      if (restPos_ == rest_.size()) {
        std::string().swap(rest_);
        restPos_ = 0;
      }
      // Lines already here count as turns too: a peer that sends them in a
      // stream must not keep its loop.
      if (++turns_ > kTurnsPerYield) {
        turns_ = 0;
        co_await asio::post(sock_.get_executor(), asio::use_awaitable);
      }
      co_return line;
    }
    auto failed = [this](Error e) {
      std::string().swap(rest_);  // the part of a line read before the end is dropped
      restPos_ = 0;
      return fail(std::move(e));
    };
    if (rest_.size() - restPos_ >= kMaxLine) co_return failed(Error("a line too long"));
    if (readExpired()) co_return failed(timeoutError());
    if (restPos_ > 0) {
      rest_.erase(0, restPos_);
      restPos_ = 0;
    }
    size_t have = rest_.size();
    scanned = have;
    // Read below the line reader, straight behind what it holds: the buffer
    // has a line's room only for the moment of the read, so a connection that
    // waits for its next line holds none.
    Result<size_t> n = size_t{0};
    rest_.resize_and_overwrite(kMaxLine, [&](char* p, size_t) {
      n = readBelow(p + have, kMaxLine - have);
      return have + (n ? *n : 0);
    });
    if (hasPendingOutput()) (void)co_await flushPending();
    if (!n) co_return failed(n.error());
    if (*n > 0) continue;
    if (rest_.empty()) std::string().swap(rest_);
    if (auto w = co_await waitBelow(); !w) co_return failed(w.error());
  }
}

}  // namespace nodra::relay
