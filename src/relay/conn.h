// One TCP connection of the relay, raw or TLS, driven on one event loop.
//
// Each phase of a connection has one owner of what it reads:
// - the peek (conn_peek.cpp) reads the ClientHello into a small buffer of
//   its own, bounded per connection and for all greeting connections;
// - the TLS side (conn_tls.cpp) owns the ciphertext received, in an Inbox,
//   and gives it whole records at a time to OpenSSL or, once a spliced
//   connection carries bulk data, to its own record layer (tls_records.h);
// - the line reader (conn_read.cpp) owns the plaintext read past its last
//   line, which raw reads hand out first.
// Every reader waits for the socket when it has nothing new, gives up at its
// deadline whatever the peer sends, and yields to the loop after a bounded
// amount of work.
//
// Everything TLS produces is gathered and sent with one write, so a burst of
// records costs one system call. Large buffers come from a pool and are given
// back whenever the connection has nothing to do, so idle connections stay
// small. Every method must be called on the executor that drives the
// connection; only one coroutine may read at a time, while any number may
// write (their records are queued whole and leave in order).
//
// Internal to the relay and nodra-peer: this header pulls in Asio.
#pragma once

#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "relay/certificate.h"
#include "relay/inbox.h"
#include "relay/messages.h"
#include "relay/tls_records.h"
#include "util/error.h"

namespace nodra::relay {

using tcp = asio::ip::tcp;
using asio::awaitable;
inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// "i/o timeout", "EOF" and "use of closed network connection", the errors the
// callers tell apart.
Error timeoutError();
// Why a greeting was refused when all of them together hold their budget.
Error greetingsFull();
Error eofError();
Error closedError();
bool isEOF(const Error& e);

// The errno of a system error (0 without one, -1 for another kind), and
// whether ec is the end of a stream. Compared by value and by the category's
// address, without a virtual call, so that they work even when the process
// is out of descriptors (the sanitizers' type checks need one).
inline int errnoOf(const asio::error_code& ec) {
  if (!ec) return 0;
  return &ec.category() == &asio::system_category() ? ec.value() : -1;
}
inline bool isEnd(const asio::error_code& ec) {
  return ec && ec.value() == asio::error::eof && &ec.category() == &asio::error::get_misc_category();
}
inline bool wouldBlock(const asio::error_code& ec) {
  int e = errnoOf(ec);
  return e == EAGAIN || e == EWOULDBLOCK;
}

// TLS settings of the relay's listener: TLS 1.3 only, ALPN "nodra-relay/1",
// a client certificate required and not verified, no tickets, the server
// certificate asked of a callback at each handshake.
struct ServerTls {
  SSL_CTX* ctx = nullptr;
  CertificateFunc certificate;
  explicit ServerTls(CertificateFunc f);
  ~ServerTls();
  // Moves ssl to a context holding cert, made once per certificate:
  // installing a key in every handshake would cost OpenSSL a key comparison
  // each time. False when cert cannot be used.
  bool install(SSL* ssl, const CertificateRef& cert);
  // A new connection of the context of the certificate installed last (of
  // ctx before the first), so that a handshake whose certificate has not
  // changed needs no switch of context.
  SSL* newSsl();

 private:
  std::mutex mu_;
  CertificateRef current_;
  SSL_CTX* currentCtx_ = nullptr;
 public:
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;
};

inline constexpr std::string_view kAlpn = "nodra-relay/1";

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  // load, when given, counts the live connections of the socket's loop and
  // already counts this one; it is counted down when the connection ends.
  explicit Conn(tcp::socket sock, std::atomic<int>* load = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  tcp::socket& socket() { return sock_; }
  // Moves the connection onto the event loop of ex, which drives it from
  // then on and whose count is load. Nothing may be under way on it; its
  // deadlines are cleared.
  void moveTo(const asio::any_io_executor& ex, std::atomic<int>* load);
  // host:port of the peer, an IPv6 host in brackets; "" when unknown.
  std::string remoteAddress() const;
  // The peer's host alone: dotted quad for IPv4 (also IPv4-mapped), the
  // compressed form for IPv6.
  std::string clientAddress() const;

  // Reads and writes that wait past these instants fail with "i/o timeout";
  // the write deadline counts only while a write is under way.
  void setReadDeadline(Clock::time_point t);
  void setWriteDeadline(Clock::time_point t);
  void setDeadline(Clock::time_point t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  void clearDeadlines();

  // Makes this connection the server side of a TLS handshake with tls, which
  // reads the ClientHello that peek() read first.
  void startServerTls(ServerTls& tls);
  // Makes it the client side, with the server name sni.
  void startClientTls(SSL_CTX* ctx, const std::string& sni);
  // The connection's OpenSSL object: null on a raw connection, and once its
  // records are taken over (the object is freed then: an idle session would
  // otherwise keep its 8 KiB).
  SSL* ssl() const { return ssl_; }
  // The bytes received that OpenSSL read (the rest went to our record layer).
  uint64_t readByOpenSSL() const { return readByOpenSSL_; }
  // Lets connections of ctx hand their application data records over to
  // the relay's own record layer after the handshake (see takeOverRecords).
  static void allowRecordTakeover(SSL_CTX* ctx);
  // From now on, this TLS connection seals and opens its records itself, as
  // soon as OpenSSL holds nothing more of what was received: the carried
  // bytes then go straight between the connection's buffers. Stays with
  // OpenSSL when its context does not allow it, for a suite it does not
  // know, or once OpenSSL has seen any record after the handshake that was
  // not data (a ticket, a key update or part of one, an alert).
  void takeOverRecords();
  // This connection's records stay with OpenSSL (a join, say):
  // what a take-over would need is forgotten.
  void keepRecordsWithOpenSSL();

  // Reads until the client's ClientHello is whole, writing nothing at all to
  // the client and keeping every byte read. Gives the server name (empty
  // without one) or the failure: why it is not a valid ClientHello (too
  // long, in too many records, or more than all greeting connections may
  // hold together included), EOF, or "i/o timeout".
  awaitable<Result<std::string>> peek();
  // Every byte the peek read, in order, handed over; the connection carries
  // raw bytes from now on.
  std::string takeRecorded() { return std::move(recorded_); }
  // The bytes all connections in their greeting (the peek, a nodra's
  // handshake) hold right now, and the most they may hold together.
  static size_t greetingBytes();
  // The most they held since the last call.
  static size_t takeGreetingPeak();
  static constexpr size_t kGreetingBudget = 64 << 20;

  // Completes the handshake (after peek(), or from the start). first, when
  // given, is written as the first data, in the same write as the
  // handshake's last flight when that is ours to send (on a client).
  awaitable<Result<>> handshake(std::string_view first = {});

  // Reads at least one byte (bytes left behind by readLine come first).
  awaitable<Result<size_t>> read(char* buf, size_t cap);
  // One line up to and including its newline, at most 4096 bytes; fails with
  // "a line too long" when 4096 bytes hold no newline.
  awaitable<Result<std::string>> readLine();
  // Writes all of data (encrypted on a TLS connection) and returns once it
  // has left, or the failure.
  awaitable<Result<>> write(std::string_view data);
  // write() that fails with "i/o timeout" when it has not left within limit.
  awaitable<Result<>> writeWithin(std::string_view data, Clock::duration limit);

  // This connection is spliced: its reads may take a large buffer while
  // data flows.
  void carryBulk() { bulk_ = true; }
  // For the splice: what can be read right now without waiting, up to cap.
  // 0 means nothing is there yet, or that the read did its share of work and
  // lets the loop run others first; EOF and errors are failures.
  Result<size_t> tryRead(char* buf, size_t cap);
  // Waits until tryRead may find something: yields to the loop when there is
  // more to read already, otherwise waits for the socket until the read
  // deadline.
  awaitable<Result<>> waitReadable();
  // True when reading produced something to send (a key update's answer).
  bool hasPendingOutput() const { return !out_.empty() || recordsAnswerDue(); }
  // Sends what reading produced.
  awaitable<Result<>> flushPending();
  // Gives large buffers back while the connection rests.
  void trim();

  // Sends a TLS close alert (when alert is set and that cannot disturb a
  // write under way), or an alert that a failed read left to send, then
  // closes the socket; pending operations end with errors. Idempotent.
  void close(bool alert = true);
  bool isClosed() const { return closed_; }

 private:
  friend struct ConnBio;
  friend struct TlsWatch;
  friend int clientHelloCb(SSL* ssl, int* al, void* arg);
  enum class Fill { data, wait, end };

  // Socket and deadlines (conn.cpp).
  void armTimer(Clock::time_point t);
  const std::optional<tcp::endpoint>& peer() const;  // asked of the system once
  bool expired() const;
  bool readExpired() const;
  // Waits until the socket is readable; fails at the read deadline.
  awaitable<Result<>> waitSocket();
  // Sends bytes now if the socket takes them, never waiting (a last alert).
  void sendNow(std::string_view bytes);
  awaitable<Result<>> flush();
  bool outputFull() const;

  // The budget of all connections in their greeting (conn_peek.cpp): holds
  // bytes in all for this one, false when that would pass the budget.
  bool holdGreeting(size_t bytes);
  void releaseGreeting();

  // TLS (conn_tls.cpp).
  Fill fillNow(Error& err);
  Fill fillWithin(int& fills, Error& err);
  awaitable<Result<>> fill();
  Error sslError(int ret, std::string_view what);
  Result<size_t> readTls(char* buf, size_t cap);
  bool tryTakeOver();
  Result<size_t> readRecords(char* buf, size_t cap);
  bool recordsAnswerDue() const;
  // Below the line reader: what the transport has now.
  Result<size_t> readBelow(char* buf, size_t cap);
  // Whether a read can find something without the socket.
  bool readableNow() const;
  // waitReadable() for the line reader, whose own bytes do not count.
  awaitable<Result<>> waitBelow();

  tcp::socket sock_;
  mutable std::optional<tcp::endpoint> peer_;
  std::atomic<int>* load_;
  asio::steady_timer timer_;
  asio::steady_timer signal_;  // wakes writers waiting for a flush
  std::atomic<int64_t> readDeadline_{INT64_MAX};
  std::atomic<int64_t> writeDeadline_{INT64_MAX};
  std::atomic<uint64_t> timerGen_{0};
  int64_t timerAt_ = INT64_MAX;
  bool timerArmed_ = false;

  // The peek's own (conn_peek.cpp).
  std::string serverName_;
  std::string recorded_;
  size_t greetingHeld_ = 0;  // of the budget, until the nodra's handshake is done

  // The TLS side's own.
  bool tls_ = false;  // a TLS connection, whether OpenSSL or our record layer carries it
  SSL* ssl_ = nullptr;
  bool handshook_ = false;
  Inbox inbox_;  // ciphertext received, not yet consumed
  bool inEOF_ = false;
  bool bulk_ = false;
  size_t bioRecordLeft_ = 0;  // of the record OpenSSL is reading; 0 between records
  uint64_t readByOpenSSL_ = 0;
  // Records after the handshake that carried no application data, in a row
  // and in all; a peer that sends too many in a row is refused.
  int nonDataRun_ = 0;
  bool postHandshakeSeen_ = false;  // any record after the handshake that was not data
  bool yieldDue_ = false;           // a read stopped at its budget with more to do
  int turns_ = 0;                   // reads and lines since the last wait
  // What the take-over of the records needs to know of OpenSSL's work, kept
  // only while a take-over may still come.
  struct Takeover {
    std::string clientSecret, serverSecret;
    uint64_t sealed = 0, opened = 0;  // records after the handshake
    ~Takeover();                      // wipes the secrets
  };
  std::unique_ptr<Takeover> takeover_;
  Takeover* takeover();
  bool wantRecords_ = false, recordsDecided_ = false;
  std::unique_ptr<TlsRecords> records_;
  std::unique_ptr<Error> readErr_;  // met after bytes that were handed out first

  // The line reader's own (conn_read.cpp): plaintext read past the last line.
  std::string rest_;
  size_t restPos_ = 0;

  // Output.
  std::string out_, sending_;  // ciphertext waiting to be sent, being sent
  uint64_t produced_ = 0, sent_ = 0;
  bool flushing_ = false;
  int writers_ = 0;
  std::optional<Error> writeErr_;

  bool closed_ = false;
};

// Copies both ways between a and b until either side ends or fails, then
// closes a and b (no half-close) and returns once both directions stopped.
// b is the side toward the nodra: what is carried counts as bytes to and
// from nodras.
awaitable<void> splice(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b);

}  // namespace nodra::relay
