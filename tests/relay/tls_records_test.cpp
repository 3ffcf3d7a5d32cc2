// The relay's own TLS 1.3 records against OpenSSL at the other end: an
// OpenSSL client and server run the handshake and exchange a few records
// over memory, then the server's side is taken over where its sequence
// numbers stand.
#include "relay/tls_records.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "testtls.h"

namespace nodra::relay {
namespace {

struct Secrets {
  std::string client, server;
};

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

void keylog(const SSL* ssl, const char* line) {
  auto* s = static_cast<Secrets*>(SSL_get_app_data(ssl));
  std::string_view l(line);
  std::string_view secret = l.substr(l.rfind(' ') + 1);
  if (l.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) s->client = unhex(secret);
  if (l.starts_with("SERVER_TRAFFIC_SECRET_0 ")) s->server = unhex(secret);
}

std::string drain(BIO* b) {
  std::string out;
  char buf[16384];
  int n;
  while ((n = BIO_read(b, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// An OpenSSL client talking to an OpenSSL server over memory BIOs.
class Pair {
 public:
  explicit Pair(const char* suite) {
    test::TestCA ca;
    test::KeyCert kc = ca.issue("relay.test");
    sctx_ = SSL_CTX_new(TLS_server_method());
    cctx_ = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* c : {sctx_, cctx_}) {
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
      SSL_CTX_set_ciphersuites(c, suite);
      SSL_CTX_set_num_tickets(c, 0);
    }
    SSL_CTX_set_keylog_callback(sctx_, keylog);
    test::useKeyCert(sctx_, kc);
    server = SSL_new(sctx_);
    client = SSL_new(cctx_);
    SSL_set_app_data(server, &secrets);
    SSL_set_bio(server, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_bio(client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    for (int i = 0; i < 10 && !(SSL_is_init_finished(server) && SSL_is_init_finished(client));
         i++) {
      SSL_do_handshake(client);
      toServer(fromClient());
      SSL_do_handshake(server);
      toClient(fromServer());
    }
    ERR_clear_error();
  }
  ~Pair() {
    SSL_free(server);
    SSL_free(client);
    SSL_CTX_free(sctx_);
    SSL_CTX_free(cctx_);
  }
  std::string fromClient() { return drain(SSL_get_wbio(client)); }
  std::string fromServer() { return drain(SSL_get_wbio(server)); }
  void toServer(const std::string& s) {
    BIO_write(SSL_get_rbio(server), s.data(), static_cast<int>(s.size()));
  }
  void toClient(const std::string& s) {
    BIO_write(SSL_get_rbio(client), s.data(), static_cast<int>(s.size()));
  }
  // Everything the client can read now.
  std::string clientReads() {
    std::string out;
    char buf[16384];
    size_t n = 0;
    while (SSL_read_ex(client, buf, sizeof buf, &n) == 1) out.append(buf, n);
    return out;
  }

  SSL* server = nullptr;
  SSL* client = nullptr;
  Secrets secrets;

 private:
  SSL_CTX* sctx_ = nullptr;
  SSL_CTX* cctx_ = nullptr;
};

std::string pattern(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>((i * 31 + static_cast<size_t>(salt)) & 0xff);
  return s;
}

// Opens in pieces of `step` bytes of ciphertext, reading at most `cap` at a
// time, as a connection does; stops at the end or a failure.
struct Reader {
  TlsRecords& records;
  std::string cipher;  // received, not yet opened
  std::string plain;
  std::string answer;  // what the records asked to send back
  TlsRecords::Opened::State state = TlsRecords::Opened::State::ok;
  std::string problem;

  void feed(const std::string& bytes, size_t step, size_t cap) {
    std::string buf(cap, '\0');
    for (size_t at = 0; at < bytes.size() && state == TlsRecords::Opened::State::ok;) {
      size_t n = std::min(step, bytes.size() - at);
      cipher.append(bytes, at, n);
      at += n;
      for (;;) {
        auto o = records.open(cipher.data(), cipher.size(), buf.data(), cap, answer);
        cipher.erase(0, o.used);
        plain.append(buf.data(), o.produced);
        state = o.state;
        problem = o.problem;
        if (state != TlsRecords::Opened::State::ok || (o.produced == 0 && o.used == 0)) break;
      }
    }
  }
};

class TlsRecordsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TlsRecordsTest, CarriesDataBothWaysAfterOpenSSLAndThroughKeyUpdates) {
  Pair p(GetParam());
  ASSERT_TRUE(SSL_is_init_finished(p.server) && SSL_is_init_finished(p.client));
  ASSERT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(p.server)), GetParam());
  // Two records from the client and one from the server go through OpenSSL
  // first, so neither sequence starts at zero.
  SSL_write(p.client, "one\n", 4);
  SSL_write(p.client, "two\n", 4);
  p.toServer(p.fromClient());
  char buf[64];
  ASSERT_EQ(SSL_read(p.server, buf, sizeof buf), 4);
  ASSERT_EQ(SSL_read(p.server, buf, sizeof buf), 4);
  SSL_write(p.server, "ok\n", 3);
  p.toClient(p.fromServer());
  ASSERT_EQ(p.clientReads(), "ok\n");

  auto records = TlsRecords::make(SSL_get_current_cipher(p.server), {p.secrets.client, 2},
                                  {p.secrets.server, 1});
  ASSERT_NE(records, nullptr);

  // Sealed by us, opened by OpenSSL: many records, the last one short.
  std::string out;
  std::string big = pattern(100'000, 'a');
  ASSERT_TRUE(records->seal(big, out));
  p.toClient(out);
  EXPECT_EQ(p.clientReads(), big);

  // Sealed by OpenSSL, opened by us, arriving in odd pieces and read into a
  // small buffer, so that records are both split and held.
  Reader r{*records};
  std::string up = pattern(70'000, 'b');
  SSL_write(p.client, up.data(), static_cast<int>(up.size()));
  r.feed(p.fromClient(), 777, 1000);
  EXPECT_EQ(r.state, TlsRecords::Opened::State::ok) << r.problem;
  EXPECT_EQ(r.plain, up);

  // The client updates its keys and asks for ours to change: we answer
  // before our next data, and both directions go on under the new keys.
  ASSERT_EQ(SSL_key_update(p.client, SSL_KEY_UPDATE_REQUESTED), 1);
  SSL_write(p.client, "after\n", 6);
  r.plain.clear();
  r.feed(p.fromClient(), 1 << 20, 1 << 16);
  EXPECT_EQ(r.plain, "after\n");
  ASSERT_FALSE(r.answer.empty());
  out = r.answer;
  ASSERT_TRUE(records->seal("still here\n", out));
  p.toClient(out);
  EXPECT_EQ(p.clientReads(), "still here\n");
  SSL_write(p.client, "again\n", 6);
  r.plain.clear();
  r.feed(p.fromClient(), 1 << 20, 1 << 16);
  EXPECT_EQ(r.plain, "again\n");

  // Our close_notify is one OpenSSL understands, and the client's ends our
  // reading.
  out.clear();
  ASSERT_TRUE(records->sealCloseNotify(out));
  p.toClient(out);
  p.clientReads();
  EXPECT_EQ(SSL_get_error(p.client, -1), SSL_ERROR_ZERO_RETURN);
  SSL_shutdown(p.client);
  r.feed(p.fromClient(), 1 << 20, 1 << 16);
  EXPECT_EQ(r.state, TlsRecords::Opened::State::end);
}

TEST_P(TlsRecordsTest, RefusesWhatIsNotTheClientsNextRecord) {
  struct Case {
    const char* name;
    uint64_t readSeq;
    void (*spoil)(std::string&);
    const char* problem;
  };
  const Case cases[] = {
      {"a flipped bit", 0, [](std::string& c) { c[c.size() / 2] ^= 1; }, "decryption failed"},
      {"a sequence number off by one", 1, [](std::string&) {}, "decryption failed"},
      {"a record that is not application data", 0, [](std::string& c) { c[0] = 22; },
       "malformed record"},
      {"a record longer than allowed", 0, [](std::string& c) { c[3] = 0x48; }, "malformed record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(GetParam());
    auto records = TlsRecords::make(SSL_get_current_cipher(p.server), {p.secrets.client, c.readSeq},
                                    {p.secrets.server, 0});
    ASSERT_NE(records, nullptr);
    SSL_write(p.client, "hello\n", 6);
    std::string cipher = p.fromClient();
    c.spoil(cipher);
    Reader r{*records};
    r.feed(cipher, cipher.size(), 1 << 16);
    EXPECT_EQ(r.state, TlsRecords::Opened::State::failed);
    EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
    EXPECT_EQ(r.plain, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, TlsRecordsTest,
                         ::testing::Values("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                           "TLS_CHACHA20_POLY1305_SHA256"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.substr(4, n.find('_', 4) - 4) + std::to_string(info.index);
                         });

}  // namespace
}  // namespace nodra::relay
