// One relay-side TLS connection against a blocking OpenSSL client: what it
// reads stays readable whatever its buffers do meanwhile, and a peer that
// sends records without data cannot make it read forever.
#include "relay/conn.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <future>
#include <thread>

#include "testtls.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;
using relay::Conn;

// A Conn accepted on its own event loop, as the relay's server side of TLS,
// and the test's blocking client at the other end.
class ServerConn {
 public:
  ServerConn() : tls_(certificate()), work_(asio::make_work_guard(ioc_)) {
    int fd = listenLocal(&port_);
    acceptor_.assign(asio::ip::tcp::v4(), fd);
    thread_ = std::thread([this] { ioc_.run(); });
    auto accepted = run([this]() -> asio::awaitable<bool> {
      auto sock = co_await acceptor_.async_accept(relay::nothrow);
      conn_ = std::make_shared<Conn>(std::move(std::get<1>(sock)));
      conn_->setDeadline(std::chrono::steady_clock::now() + 10s);
      conn_->startServerTls(tls_);
      co_return (co_await conn_->handshake()).has_value();
    });
    client_ = std::make_unique<Client>(port_, nodraOptions(id_));
    handshook_ = accepted.get();
  }
  ~ServerConn() {
    run([this]() -> asio::awaitable<bool> {
      conn_->close();
      co_return true;
    }).wait();
    client_.reset();
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  bool ok() const { return handshook_ && client_->ok(); }
  Conn& conn() { return *conn_; }
  Client& client() { return *client_; }

  // Runs the coroutine f makes on the connection's loop; f lives until it ends.
  template <typename F>
  std::future<bool> run(F f) {
    auto done = std::make_shared<std::promise<bool>>();
    auto fn = std::make_shared<F>(std::move(f));
    auto fut = done->get_future();
    asio::co_spawn(ioc_, (*fn)(), [done, fn](std::exception_ptr e, bool r) { done->set_value(!e && r); });
    return fut;
  }

  // Reads `want` bytes in reads of at most cap, giving the connection's
  // buffers back after each as a resting splice does; "" past the deadline.
  std::string readAll(size_t want, size_t cap) {
    std::string got;
    run([&]() -> asio::awaitable<bool> {
      std::string buf(cap, '\0');
      conn_->setReadDeadline(std::chrono::steady_clock::now() + 5s);
      while (got.size() < want) {
        auto n = conn_->tryRead(buf.data(), cap);
        if (!n) co_return false;
        got.append(buf, 0, *n);
        conn_->trim();
        if (*n == 0 && !co_await conn_->waitReadable()) co_return false;
      }
      co_return true;
    }).get();
    return got;
  }

 private:
  static relay::CertificateFunc certificate() {
    TestCA ca;
    KeyCert kc = ca.issue(TestRelay::kName);
    auto cert = relay::TlsCertificate::FromPEM(kc.certPem, kc.keyPem);
    relay::CertificateRef ref = *cert;
    return [ref](std::string_view) -> Result<relay::CertificateRef> { return ref; };
  }

  asio::io_context ioc_;
  relay::ServerTls tls_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  int port_ = 0;
  KeyCert id_ = selfSigned();
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<Client> client_;
  bool handshook_ = false;
};

// Whole records that wait behind a read that filled its buffer are still
// there after the connection gave its buffers back, without the peer
// sending anything more: through OpenSSL and through the record layer,
// with the splice's large buffer or the small one.
TEST(Conn, RecordsWaitingBehindAFullReadSurviveARest) {
  for (bool bulk : {false, true}) {
    for (bool takeover : {false, true}) {
      SCOPED_TRACE(testing::Message() << "bulk " << bulk << ", take-over " << takeover);
      ServerConn s;
      ASSERT_TRUE(s.ok());
      s.run([&]() -> asio::awaitable<bool> {
        if (bulk) s.conn().carryBulk();
        if (takeover) s.conn().takeOverRecords();
        co_return true;
      }).get();
      std::string sent;
      for (int i = 0; i < 3; i++) {
        std::string rec(8000, static_cast<char>('a' + i));
        ASSERT_TRUE(s.client().send(rec));
        sent += rec;
      }
      std::this_thread::sleep_for(100ms);  // all of it in the socket before the first read
      EXPECT_EQ(s.readAll(sent.size(), 100), sent);
    }
  }
}

// A peer that sends key updates and nothing else is refused once it passes
// what any real peer sends in a row; fewer, followed by data, are followed.
// The same through OpenSSL and through the record layer.
TEST(Conn, KeyUpdatesWithoutDataAreBounded) {
  struct Case {
    int updates;
    bool takeover;
    bool delivered;
  } cases[] = {{20, false, true}, {40, false, false}, {20, true, true}, {40, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.updates << " updates, take-over " << c.takeover);
    ServerConn s;
    ASSERT_TRUE(s.ok());
    s.run([&]() -> asio::awaitable<bool> {
      s.conn().carryBulk();
      if (c.takeover) s.conn().takeOverRecords();
      co_return true;
    }).get();
    for (int i = 0; i < c.updates; i++) {
      ASSERT_EQ(SSL_key_update(s.client().ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
      ASSERT_EQ(SSL_do_handshake(s.client().ssl()), 1);
    }
    s.client().send("after the updates");
    EXPECT_EQ(s.readAll(17, 4096) == "after the updates", c.delivered);
    if (c.delivered) {
      // Our answers leave with what we send next, and the peer follows them.
      EXPECT_TRUE(s.run([&]() -> asio::awaitable<bool> {
        co_return (co_await s.conn().write("and back")).has_value();
      }).get());
      EXPECT_EQ(s.client().readN(8), "and back");
    }
  }
}

// A record that does not open ends the connection with the alert it calls
// for, through OpenSSL as through the record layer, also when the reader is
// a splice that closes without a close alert of its own.
TEST(Conn, ARecordThatFailsIsAnsweredWithItsAlert) {
  for (bool takeover : {false, true}) {
    SCOPED_TRACE(testing::Message() << "take-over " << takeover);
    ServerConn s;
    ASSERT_TRUE(s.ok());
    s.run([&]() -> asio::awaitable<bool> {
      s.conn().carryBulk();
      if (takeover) s.conn().takeOverRecords();
      co_return true;
    }).get();
    std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');
    sendAll(s.client().fd(), forged);
    EXPECT_EQ(s.readAll(1, 4096), "");
    s.run([&]() -> asio::awaitable<bool> {
      s.conn().close(false);
      co_return true;
    }).get();
    char buf[64];
    ERR_clear_error();
    EXPECT_LE(SSL_read(s.client().ssl(), buf, sizeof buf), 0);
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    EXPECT_NE(std::string(reason != nullptr ? reason : ""), "");
    EXPECT_NE(std::string(reason != nullptr ? reason : "").find("bad record mac"), std::string::npos)
        << (reason != nullptr ? reason : "(none)");
  }
}

}  // namespace
}  // namespace nodra::test
