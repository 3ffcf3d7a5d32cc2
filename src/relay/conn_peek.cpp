// The peek: the ClientHello read into a small buffer of its own, without a
// word to the client.
#include <atomic>

#include "relay/client_hello.h"
#include "relay/conn.h"

namespace nodra::relay {

Error greetingsFull() { return Error("tls: too many greetings under way at once"); }

namespace {

// A real ClientHello fits in the first read.
constexpr size_t kFirstRead = 2048;
// The most one peek reads: the longest ClientHello in the most records, and
// whatever the client sent behind it in the same reads.
constexpr size_t kMaxPeekBytes = kMaxClientHello + kMaxHelloRecords * 5 + 4096;

std::atomic<size_t> greeting{0};
std::atomic<size_t> greetingPeak{0};

}  // namespace

size_t Conn::greetingBytes() { return greeting.load(std::memory_order_relaxed); }

size_t Conn::takeGreetingPeak() {
  return greetingPeak.exchange(greeting.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool Conn::holdGreeting(size_t bytes) {
  if (bytes <= greetingHeld_) return true;
  size_t more = bytes - greetingHeld_;
  size_t was = greeting.fetch_add(more, std::memory_order_relaxed);
  if (was + more > kGreetingBudget) {
    greeting.fetch_sub(more, std::memory_order_relaxed);
    return false;
  }
  greetingHeld_ = bytes;
  size_t peak = greetingPeak.load(std::memory_order_relaxed);
  while (peak < was + more &&
         !greetingPeak.compare_exchange_weak(peak, was + more, std::memory_order_relaxed)) {
  }
  return true;
}

void Conn::releaseGreeting() {
  greeting.fetch_sub(greetingHeld_, std::memory_order_relaxed);
  greetingHeld_ = 0;
}

awaitable<Result<std::string>> Conn::peek() {
  HelloScanner scanner;
  recorded_.clear();
  for (;;) {
    // Each read's new bytes are looked at once: the work stays linear
    // however the client cuts its records.
    const HelloPeek& hello = scanner.scan(recorded_);
    if (hello.state == HelloPeek::State::found) {
      // What a nodra's handshake reads from here on is held in the Inbox,
      // which keeps the charge; an outside connection's bytes only wait to
      // be passed on.
      releaseGreeting();
      serverName_ = hello.serverName;
      co_return hello.serverName;
    }
    if (hello.state == HelloPeek::State::invalid) {
      releaseGreeting();
      co_return fail("tls: " + hello.problem);
    }
    // Checked after every read, not only before a wait: a client that
    // trickles bytes is held to the same deadline as a silent one.
    if (readExpired()) co_return fail(timeoutError());

    size_t have = recorded_.size();
    size_t want = std::min(kMaxPeekBytes, have + std::max(scanner.missing(), kFirstRead));
    if (want <= have) co_return fail("tls: a ClientHello too long");
    if (want > recorded_.capacity()) {
      size_t size = std::min(kMaxPeekBytes, std::max(want, 2 * recorded_.capacity()));
      if (!holdGreeting(size)) co_return fail(greetingsFull());
      // Into a fresh string: growing this one would round its room up to
      // twice what it had, past the limit.
      std::string grown;
      grown.reserve(size);
      grown.append(recorded_);
      recorded_.swap(grown);
      if (!holdGreeting(recorded_.capacity())) co_return fail(greetingsFull());
    }
    asio::error_code ec;
    recorded_.resize_and_overwrite(want, [&](char* p, size_t n) {
      return have + sock_.read_some(asio::buffer(p + have, n - have), ec);
    });
    if (closed_) co_return fail(closedError());
    if (!ec) continue;
    if (isEnd(ec)) co_return fail(eofError());
    if (!wouldBlock(ec)) co_return fail(Error::sys("read", ec.value()));
    if (auto w = co_await waitSocket(); !w) co_return fail(w.error());
  }
}

}  // namespace nodra::relay
