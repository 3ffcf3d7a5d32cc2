// The record take-over proven on a whole connection: a Conn at one end of a
// socket pair, OpenSSL at the other, real handshakes, and one scripted
// exchange replayed with the take-over asked for at each record boundary in
// turn. Every replay must carry exactly the bytes sent, both ways, and take
// the records over exactly where asked, unless OpenSSL has already seen a
// post-handshake message (a ticket, a key update, a piece of one), in which
// case the records stay with OpenSSL to the end.
//
// The peer writes one record at a time (or a burst in one write), and the
// Conn reads each before the next is sent, so "the Conn has read k records"
// is exact. Past a point the peer's writing is continued by the independent
// sealer (rfc_records.h) from its key log secret, to send what OpenSSL never
// sends: a key update cut over records, requests that pile up.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/conn.h"
#include "rfc_records.h"
#include "testtls.h"

namespace nodra::relay {
namespace {

using namespace std::chrono_literals;
using test::RfcRecords;

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// The peer's own write secret, from its key log.
void keylog(const SSL* ssl, const char* line) {
  auto* secret = static_cast<std::string*>(SSL_get_app_data(ssl));
  std::string_view l(line);
  bool mine = l.starts_with(SSL_is_server(ssl) == 1 ? "SERVER_TRAFFIC_SECRET_0 "
                                                    : "CLIENT_TRAFFIC_SECRET_0 ");
  if (mine) *secret = unhex(l.substr(l.rfind(' ') + 1));
}

std::vector<std::string> splitRecords(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 5) {
    size_t n = 5 + (static_cast<size_t>(static_cast<uint8_t>(bytes[3])) << 8 |
                    static_cast<uint8_t>(bytes[4]));
    out.emplace_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  EXPECT_TRUE(bytes.empty());
  return out;
}

std::string pattern(size_t n, int salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>((i * 7 + static_cast<size_t>(salt)) & 0xff);
  return s;
}

class Exchange {
 public:
  // connIsServer: the Conn runs the server side of the handshake.
  // takeOverAt: the take-over is asked for once the Conn has read that many
  // records.
  Exchange(bool connIsServer, size_t takeOverAt)
      : connIsServer_(connIsServer), takeOverAt_(takeOverAt) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Room for every step's bytes: both ends run on this one thread.
    for (int fd : fds) {
      int size = 1 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    peerFd_ = fds[1];
    tcp::socket sock(ioc_);
    sock.assign(tcp::v4(), fds[0]);
    conn_ = std::make_shared<Conn>(std::move(sock));
    conn_->setDeadline(Conn::Clock::now() + 30s);

    test::TestCA ca;
    test::KeyCert serverCert = ca.issue("relay.test");
    peerCtx_ = SSL_CTX_new(connIsServer ? TLS_client_method() : TLS_server_method());
    SSL_CTX_set_min_proto_version(peerCtx_, TLS1_3_VERSION);
    SSL_CTX_set_keylog_callback(peerCtx_, keylog);
    if (connIsServer) {
      test::useKeyCert(peerCtx_, test::selfSigned());
      static const unsigned char alpn[] = "\x0dnodra-relay/1";
      SSL_CTX_set_alpn_protos(peerCtx_, alpn, sizeof alpn - 1);
      auto cert = TlsCertificate::FromPEM(serverCert.certPem, serverCert.keyPem);
      EXPECT_TRUE(cert.has_value());
      CertificateRef ref = *cert;
      serverTls_ = std::make_unique<ServerTls>(
          [ref](std::string_view) -> Result<CertificateRef> { return ref; });
      conn_->startServerTls(*serverTls_);
    } else {
      test::useKeyCert(peerCtx_, serverCert);  // tickets, two by default, included
      connCtx_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_min_proto_version(connCtx_, TLS1_3_VERSION);
      Conn::allowRecordTakeover(connCtx_);
      conn_->startClientTls(connCtx_, "relay.test");
    }
    peer_ = SSL_new(peerCtx_);
    SSL_set_app_data(peer_, &peerSecret_);
    SSL_set_bio(peer_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    if (connIsServer) {
      SSL_set_connect_state(peer_);
    } else {
      SSL_set_accept_state(peer_);
    }
  }
  ~Exchange() {
    conn_.reset();
    ::close(peerFd_);
    SSL_free(peer_);
    SSL_CTX_free(peerCtx_);
    SSL_CTX_free(connCtx_);
  }

  // Plays the steps recorded.
  void run() {
    asio::co_spawn(
        ioc_,
        [&]() -> awaitable<void> {
          co_await handshake();
          for (auto& s : steps_) {
            if (failed()) break;
            co_await s();
          }
          done_ = true;
          ioc_.stop();
        },
        asio::detached);
    ioc_.run_for(60s);
    EXPECT_TRUE(done_) << "the exchange did not finish";
    // Where the records were taken over shows in what OpenSSL itself read.
    size_t expected = viaOpenSSL_.value_or(handshakeBytes_ + recordBytes_);
    EXPECT_EQ(conn_->readByOpenSSL(), expected)
        << (viaOpenSSL_ ? "not taken over where asked"
                        : "taken over after OpenSSL saw a post-handshake message");
  }

  bool failed() const { return ::testing::Test::HasFailure(); }
  size_t recordsRead() const { return recordsRead_; }

  // The script, recorded first and played once the handshake is done (g++
  // 12 mishandles class temporaries in co_await expressions, so the steps
  // keep their arguments themselves).
  //
  // The peer's data through OpenSSL, each chunk its own record; a burst
  // leaves in one write.
  void peerSays(std::vector<std::string> chunks, bool burst = false) {
    step([=, this]() -> awaitable<void> { co_await peerSaysNow(chunks, burst); });
  }
  // A key update of the peer's, through OpenSSL.
  void peerUpdatesKeys(bool requested) {
    step([=, this]() -> awaitable<void> { co_await peerUpdatesKeysNow(requested); });
  }
  // The tickets a server sends after its handshake, a record each.
  void peerSendsTickets() {
    step([this]() -> awaitable<void> { co_await peerSendsTicketsNow(); });
  }
  // From its first record on, the independent sealer writes the peer's
  // records, going on where OpenSSL left its key and sequence.
  void sealerSays(std::string data, size_t padding = 0) {
    step([=, this]() -> awaitable<void> { co_await sealerSaysNow(data, padding); });
  }
  // A key update in pieces of the given sizes, a record each.
  void sealerUpdatesKeysInPieces(bool requested, std::vector<size_t> pieces) {
    step([=, this]() -> awaitable<void> {
      co_await sealerUpdatesKeysInPiecesNow(requested, pieces);
    });
  }
  // Several key updates, each its own record; in one write when burst.
  void sealerUpdatesKeys(int n, bool requested, bool burst) {
    step([=, this]() -> awaitable<void> { co_await sealerUpdatesKeysNow(n, requested, burst); });
  }
  // A record the Conn must refuse, whoever reads it: the read fails.
  void peerSendsRefused(std::string (*make)(RfcRecords&)) {
    step([=, this]() -> awaitable<void> { co_await peerSendsRefusedNow(make); });
  }
  // The peer's close_notify ends what the Conn reads.
  void peerCloses() {
    step([this]() -> awaitable<void> { co_await peerClosesNow(); });
  }
  // What the Conn writes, read by the peer through OpenSSL.
  void connSays(std::string data) {
    step([=, this]() -> awaitable<void> { co_await connSaysNow(data); });
  }
  // The Conn's close alert reaches the peer.
  void connCloses() {
    step([this]() -> awaitable<void> { co_await connClosesNow(); });
  }

 private:
  void step(std::function<awaitable<void>()> f) { steps_.push_back(std::move(f)); }

  struct Record {
    std::string bytes;
    std::string data;        // what it carries
    bool handshake = false;  // (a piece of) a post-handshake message
  };

  awaitable<void> peerSaysNow(const std::vector<std::string>& chunks, bool burst) {
    std::vector<Record> records;
    for (const auto& c : chunks) {
      EXPECT_EQ(SSL_write(peer_, c.data(), static_cast<int>(c.size())), static_cast<int>(c.size()));
      auto sealed = splitRecords(drain());
      EXPECT_EQ(sealed.size(), 1u);
      records.push_back({sealed.at(0), c});
    }
    peerSeq_ += records.size();
    co_await deliver(records, burst);
  }
  awaitable<void> peerUpdatesKeysNow(bool requested) {
    EXPECT_EQ(
        SSL_key_update(peer_, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED),
        1);
    SSL_do_handshake(peer_);
    auto sealed = splitRecords(drain());
    EXPECT_EQ(sealed.size(), 1u);
    updates_++;
    peerSeq_ = 0;
    std::vector<Record> records = {{sealed.at(0), "", true}};
    co_await deliver(records, false);
  }
  awaitable<void> peerSendsTicketsNow() {
    EXPECT_EQ(tickets_.size(), 2u);
    std::vector<Record> records;
    for (const auto& t : tickets_) records.push_back({t, "", true});
    peerSeq_ += records.size();
    co_await deliver(records, false);
  }

  // The independent sealer, set up where OpenSSL left the peer's key and
  // sequence.
  RfcRecords& sealer() {
    if (!sealer_) {
      uint16_t suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(peer_));
      std::string secret = peerSecret_;
      for (int i = 0; i < updates_; i++) {
        secret = test::expandLabel(suite, secret, "traffic upd", "", secret.size());
      }
      sealer_.emplace(suite, secret, peerSeq_);
    }
    return *sealer_;
  }
  awaitable<void> sealerSaysNow(const std::string& data, size_t padding) {
    std::vector<Record> records = {
        {sealer().seal(test::kApplicationDataType, data, padding), data}};
    co_await deliver(records, false);
  }
  awaitable<void> sealerUpdatesKeysInPiecesNow(bool requested, const std::vector<size_t>& pieces) {
    std::string message = test::keyUpdate(requested);
    std::vector<Record> records;
    for (size_t at = 0, i = 0; i < pieces.size(); at += pieces[i++]) {
      records.push_back(
          {sealer().seal(test::kHandshakeType, message.substr(at, pieces[i])), "", true});
    }
    sealer().update();
    co_await deliver(records, false);
  }
  awaitable<void> sealerUpdatesKeysNow(int n, bool requested, bool burst) {
    std::vector<Record> records;
    for (int i = 0; i < n; i++) {
      records.push_back(
          {sealer().seal(test::kHandshakeType, test::keyUpdate(requested)), "", true});
      sealer().update();
    }
    co_await deliver(records, burst);
  }
  awaitable<void> peerSendsRefusedNow(std::string (*make)(RfcRecords&)) {
    std::string record = make(sealer());
    boundary(record.size(), false);
    send(record);
    // Refused at once, not found wanting by the clock.
    conn_->setReadDeadline(Conn::Clock::now() + 5s);
    char buf[64];
    auto n = co_await conn_->read(buf, sizeof buf);
    EXPECT_FALSE(n.has_value()) << "read " << (n ? *n : 0) << " bytes of a refused record";
    EXPECT_TRUE(n.has_value() || n.error().message() != timeoutError().message());
  }
  awaitable<void> peerClosesNow() {
    std::string record;
    if (sealer_) {
      record = sealer_->seal(test::kAlertType, test::alert(1, 0));
    } else {
      SSL_shutdown(peer_);
      record = drain();
    }
    boundary(record.size(), false);
    send(record);
    char buf[64];
    auto n = co_await conn_->read(buf, sizeof buf);
    EXPECT_TRUE(!n && isEOF(n.error())) << (n ? "data" : n.error().message());
  }

  awaitable<void> connSaysNow(const std::string& data) {
    if (recordsRead_ == takeOverAt_) conn_->takeOverRecords();
    auto w = co_await conn_->write(data);
    EXPECT_TRUE(w.has_value()) << w.error().message();
    std::string got;
    for (int i = 0; i < 1000 && got.size() < data.size(); i++) {
      pull();
      char buf[16384];
      size_t n = 0;
      while (SSL_read_ex(peer_, buf, sizeof buf, &n) == 1) got.append(buf, n);
      if (got.size() < data.size()) co_await pause();
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the peer read other bytes than the Conn wrote";
  }
  awaitable<void> connClosesNow() {
    if (recordsRead_ == takeOverAt_) conn_->takeOverRecords();
    conn_->close();
    int err = SSL_ERROR_NONE;
    for (int i = 0; i < 1000 && err != SSL_ERROR_ZERO_RETURN; i++) {
      pull();
      char buf[64];
      size_t n = 0;
      err = SSL_get_error(peer_, SSL_read_ex(peer_, buf, sizeof buf, &n));
      if (err == SSL_ERROR_WANT_READ) co_await pause();
    }
    EXPECT_EQ(err, SSL_ERROR_ZERO_RETURN);
  }

  std::string drain() {
    std::string out;
    char buf[16384];
    int n;
    while ((n = BIO_read(SSL_get_wbio(peer_), buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(peerFd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
      if (n <= 0) {
        ADD_FAILURE() << "the socket pair is full";
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Whatever the Conn has sent, into the peer's OpenSSL.
  void pull() {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(peerFd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      BIO_write(SSL_get_rbio(peer_), buf, static_cast<int>(n));
    }
  }
  awaitable<void> pause() {
    asio::steady_timer t(ioc_, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }

  awaitable<void> handshake() {
    bool connDone = false;
    Result<> hs;
    asio::co_spawn(
        ioc_,
        [&]() -> awaitable<void> {
          hs = co_await conn_->handshake();
          connDone = true;
        },
        asio::detached);
    for (int i = 0; i < 5000 && !(connDone && SSL_is_init_finished(peer_)); i++) {
      pull();
      bool before = SSL_is_init_finished(peer_);
      if (!before) SSL_do_handshake(peer_);
      std::string out = drain();
      // What a server peer writes as it finishes are its tickets, sent
      // later as records of the exchange.
      if (!before && SSL_is_init_finished(peer_) && !connIsServer_) {
        tickets_ = splitRecords(out);
      } else {
        send(out);
      }
      co_await pause();
    }
    ERR_clear_error();
    EXPECT_TRUE(connDone && hs.has_value()) << (connDone ? hs.error().message() : "no end");
    EXPECT_TRUE(SSL_is_init_finished(peer_));
    EXPECT_FALSE(peerSecret_.empty());
    handshakeBytes_ = conn_->readByOpenSSL();
  }

  // Before the Conn reads its next record: asks for the take-over when it
  // is due there, and notes where OpenSSL's reading should then stop.
  void boundary(size_t bytes, bool handshake) {
    if (recordsRead_ == takeOverAt_) {
      conn_->takeOverRecords();
      if (!handshakeSeen_) viaOpenSSL_ = handshakeBytes_ + recordBytes_;
    }
    handshakeSeen_ |= handshake;
    recordBytes_ += bytes;
    recordsRead_++;
  }

  // Sends records (in one write when burst) and has the Conn read each in
  // turn: its data exactly, or, for a record without data, until nothing
  // more is there.
  awaitable<void> deliver(const std::vector<Record>& records, bool burst) {
    if (burst) {
      std::string all;
      for (const auto& r : records) all += r.bytes;
      send(all);
    }
    for (const Record& r : records) {
      if (failed()) co_return;
      boundary(r.bytes.size(), r.handshake);
      if (!burst) send(r.bytes);
      char buf[16384];
      if (r.data.empty()) {
        auto n = conn_->tryRead(buf, sizeof buf);
        EXPECT_TRUE(n.has_value() && *n == 0)
            << "record " << recordsRead_ - 1 << ": " << (n ? "data" : n.error().message());
        auto f = co_await conn_->flushPending();
        EXPECT_TRUE(f.has_value());
        continue;
      }
      std::string got;
      while (got.size() < r.data.size()) {
        auto n = co_await conn_->read(buf, r.data.size() - got.size());
        if (!n) {
          ADD_FAILURE() << "record " << recordsRead_ - 1 << ": " << n.error().message();
          co_return;
        }
        got.append(buf, *n);
      }
      EXPECT_TRUE(got == r.data) << "record " << recordsRead_ - 1 << " read as other bytes";
    }
  }

  asio::io_context ioc_;
  bool connIsServer_;
  size_t takeOverAt_;
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<ServerTls> serverTls_;
  SSL_CTX* connCtx_ = nullptr;
  SSL_CTX* peerCtx_ = nullptr;
  SSL* peer_ = nullptr;
  int peerFd_ = -1;
  std::string peerSecret_;
  std::vector<std::string> tickets_;
  std::optional<RfcRecords> sealer_;
  uint64_t peerSeq_ = 0;
  int updates_ = 0;
  size_t recordsRead_ = 0, handshakeBytes_ = 0, recordBytes_ = 0;
  bool handshakeSeen_ = false;        // OpenSSL saw a post-handshake message
  std::optional<size_t> viaOpenSSL_;  // what OpenSSL reads when taken over where asked
  std::vector<std::function<awaitable<void>()>> steps_;
  bool done_ = false;
};

// Data both ways, a burst, and the peer's key updates, all through OpenSSL
// at the peer.
void throughOpenSSL(Exchange& x) {
  x.peerSays({"hello from the peer\n"});
  x.connSays("hello from the conn\n");
  x.peerSays({pattern(16384, 1), pattern(3000, 2)});
  std::vector<std::string> burst;
  for (int i = 0; i < 40; i++) burst.push_back(pattern(1 + static_cast<size_t>(i) * 97, i));
  x.peerSays(burst, true);
  x.connSays(pattern(70000, 3));
  x.peerUpdatesKeys(false);
  x.peerSays({"after the peer's key update\n"});
  x.peerUpdatesKeys(true);
  x.connSays("answered\n");
  x.peerSays({"both keys moved\n"});
  x.peerCloses();
  x.connCloses();
}

// The peer's stream continued by the independent sealer: padding, key
// updates cut over records, requests that pile up while the Conn is silent,
// alone and in one write, and an empty record.
void throughTheSealer(Exchange& x) {
  x.peerSays({"hello from the peer\n"});
  x.connSays("hello from the conn\n");
  x.sealerSays("padded\n", 200);
  x.sealerUpdatesKeysInPieces(false, {2, 3});
  x.sealerSays("after a key update in two records\n");
  x.sealerUpdatesKeysInPieces(true, {1, 1, 3});
  x.connSays("answered a key update in three records\n");
  x.sealerUpdatesKeys(3, true, false);
  x.sealerSays("three requests\n");
  x.connSays("answered three requests\n");
  x.sealerUpdatesKeys(3, true, true);
  x.connSays("answered three requests in one write\n");
  x.sealerSays("");
  x.sealerSays(pattern(16384, 4));
  x.peerCloses();
  x.connCloses();
}

struct Script {
  const char* name;
  void (*run)(Exchange&);
  size_t records;  // what the Conn reads of it, the server's tickets left out
};
const Script kScripts[] = {
    {"OpenSSL", throughOpenSSL, 48},
    {"Sealer", throughTheSealer, 18},
};

// role (the Conn as server), script, boundary
using Point = std::tuple<bool, int, size_t>;

class TakeOver : public ::testing::TestWithParam<Point> {};

TEST_P(TakeOver, AtEveryRecordBoundaryCarriesEveryByte) {
  auto [connIsServer, script, at] = GetParam();
  const Script& s = kScripts[script];
  size_t tickets = connIsServer ? 0 : 2;
  Exchange x(connIsServer, at);
  if (!connIsServer) x.peerSendsTickets();
  s.run(x);
  x.run();
  EXPECT_EQ(x.recordsRead(), s.records + tickets);
}

// Every boundary of every script, the Conn as server and as client (which
// reads the server's two tickets first).
std::vector<Point> everyBoundary() {
  std::vector<Point> points;
  for (bool connIsServer : {true, false}) {
    for (int script = 0; script < static_cast<int>(std::size(kScripts)); script++) {
      size_t records = kScripts[script].records + (connIsServer ? 0 : 2);
      for (size_t at = 0; at <= records; at++) points.emplace_back(connIsServer, script, at);
    }
  }
  return points;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, TakeOver, ::testing::ValuesIn(everyBoundary()),
                         [](const auto& info) {
                           const Point& p = info.param;
                           return std::string(std::get<0>(p) ? "Server" : "Client") +
                                  kScripts[std::get<1>(p)].name + "At" +
                                  std::to_string(std::get<2>(p));
                         });

// What must be refused is refused whether the records were taken over or
// not (a client's stay with OpenSSL once it has seen the server's tickets),
// and the data before it is still carried.
struct Refusal {
  const char* name;
  bool connIsServer;
  std::string (*record)(RfcRecords&);
};
const Refusal kRefusals[] = {
    {"TwoKeyUpdatesInOneRecord", true,
     [](RfcRecords& r) {
       return r.seal(test::kHandshakeType, test::keyUpdate(false) + test::keyUpdate(false));
     }},
    {"AFlippedBit", false,
     [](RfcRecords& r) {
       std::string rec = r.seal(test::kApplicationDataType, "spoilt");
       rec[8] ^= 1;
       return rec;
     }},
    {"ATicketSentToAServer", true,
     [](RfcRecords& r) { return r.seal(test::kHandshakeType, test::newSessionTicket()); }},
    {"ARecordOfNoKnownType", false, [](RfcRecords& r) { return r.seal(24, "beat"); }},
};

class TakeOverRefuses : public ::testing::TestWithParam<std::tuple<int, size_t>> {};

TEST_P(TakeOverRefuses, WhatOpenSSLRefuses) {
  auto [which, at] = GetParam();
  const Refusal& c = kRefusals[which];
  Exchange x(c.connIsServer, at);
  if (!c.connIsServer) x.peerSendsTickets();
  x.peerSays({"before\n"});
  x.connSays("answer\n");
  x.peerSendsRefused(c.record);
  x.run();
}

INSTANTIATE_TEST_SUITE_P(Records, TakeOverRefuses,
                         ::testing::Combine(::testing::Range(0, 4),
                                            ::testing::Values<size_t>(0, 1, 2)),
                         [](const auto& info) {
                           return std::string(kRefusals[std::get<0>(info.param)].name) + "At" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace nodra::relay
