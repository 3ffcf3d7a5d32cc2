// The relay's own TLS 1.3 records against OpenSSL at the other end: an
// OpenSSL client and server run the handshake over memory, then one side is
// taken over where its sequence numbers stand. The other side's writing is
// either OpenSSL's or continued by the independent sealer (rfc_records.h),
// which can send what OpenSSL never would; what we seal is read by OpenSSL.
#include "relay/tls_records.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <functional>
#include <string>
#include <vector>

#include "rfc_records.h"
#include "testtls.h"

namespace nodra::relay {
namespace {

using test::RfcRecords;
using Alert = TlsRecords::Alert;
using State = TlsRecords::Opened::State;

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
      SSL_CTX_set_keylog_callback(c, keylog);
    }
    test::useKeyCert(sctx_, kc);
    server = SSL_new(sctx_);
    client = SSL_new(cctx_);
    for (SSL* s : {server, client}) {
      SSL_set_app_data(s, &secrets);
      SSL_set_bio(s, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    }
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    for (int i = 0; i < 10 && !(SSL_is_init_finished(server) && SSL_is_init_finished(client));
         i++) {
      SSL_do_handshake(client);
      give(server, from(client));
      SSL_do_handshake(server);
      give(client, from(server));
    }
    ERR_clear_error();
  }
  ~Pair() {
    SSL_free(server);
    SSL_free(client);
    SSL_CTX_free(sctx_);
    SSL_CTX_free(cctx_);
  }
  static std::string from(SSL* s) { return drain(SSL_get_wbio(s)); }
  static void give(SSL* s, const std::string& bytes) {
    BIO_write(SSL_get_rbio(s), bytes.data(), static_cast<int>(bytes.size()));
  }
  // Everything s can read now; the error that stopped it stays queued.
  static std::string reads(SSL* s) {
    std::string out;
    char buf[16384];
    size_t n = 0;
    while (SSL_read_ex(s, buf, sizeof buf, &n) == 1) out.append(buf, n);
    return out;
  }
  uint16_t suite() const { return SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(server)); }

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

// Records sealed one after the other: the elements of a braced list are
// evaluated in order, the operands of + are not.
std::string inOrder(std::initializer_list<std::string> records) {
  std::string s;
  for (const auto& r : records) s += r;
  return s;
}

// Opens in pieces of `step` bytes of ciphertext, reading at most `cap` at a
// time, as a connection does; stops at the end or a failure.
struct Reader {
  TlsRecords& records;
  std::string cipher;  // received, not yet opened
  std::string plain;
  TlsRecords::Opened last;

  void feed(const std::string& bytes, size_t step = 1 << 20, size_t cap = 1 << 16) {
    std::string buf(cap, '\0');
    for (size_t at = 0; at < bytes.size() && last.state == State::ok;) {
      size_t n = std::min(step, bytes.size() - at);
      cipher.append(bytes, at, n);
      at += n;
      for (;;) {
        last = records.open(cipher.data(), cipher.size(), buf.data(), cap);
        cipher.erase(0, last.used);
        plain.append(buf.data(), last.produced);
        if (last.state != State::ok || (last.produced == 0 && last.used == 0)) break;
      }
    }
  }
};

// One side of a pair taken over by the record layer where the handshake
// left it. peer continues the other side's writing; ours opens what the
// record layer seals, so that its key updates can be counted.
struct TakenOver {
  explicit TakenOver(bool isServer, uint64_t keyRecords = TlsRecords::kKeyRecords,
                     const char* suite = "TLS_AES_128_GCM_SHA256")
      : pair(suite),
        server(isServer),
        me(isServer ? pair.server : pair.client),
        them(isServer ? pair.client : pair.server),
        peer(pair.suite(), isServer ? pair.secrets.client : pair.secrets.server),
        ours(pair.suite(), isServer ? pair.secrets.server : pair.secrets.client) {
    records = make(keyRecords);
  }
  // Another record layer in the same place, for a second pass over the same
  // records.
  std::unique_ptr<TlsRecords> make(uint64_t keyRecords = TlsRecords::kKeyRecords) {
    const std::string& in = server ? pair.secrets.client : pair.secrets.server;
    const std::string& out = server ? pair.secrets.server : pair.secrets.client;
    return TlsRecords::make(SSL_get_current_cipher(me), {in, 0}, {out, 0}, server, keyRecords);
  }
  // What OpenSSL at the other end reads of out.
  std::string peerReads(const std::string& out) {
    Pair::give(them, out);
    return Pair::reads(them);
  }
  // Opens out with ours, following its key updates; the records' contents
  // in order, each a type and its content.
  std::vector<std::pair<uint8_t, std::string>> sealedRecords(std::string_view out) {
    std::vector<std::pair<uint8_t, std::string>> got;
    while (auto r = ours.open(out)) {
      EXPECT_TRUE(r->authentic) << "record " << got.size();
      if (!r->authentic) break;
      got.emplace_back(r->type, r->content);
      if (r->type == test::kHandshakeType && r->content == test::keyUpdate(false)) ours.update();
      out.remove_prefix(r->size);
    }
    EXPECT_TRUE(out.empty());
    return got;
  }

  Pair pair;
  bool server;
  SSL* me;
  SSL* them;
  RfcRecords peer, ours;
  std::unique_ptr<TlsRecords> records;
};

class TlsRecordsSuite : public ::testing::TestWithParam<const char*> {};

TEST_P(TlsRecordsSuite, CarriesDataBothWaysAfterOpenSSLAndThroughKeyUpdates) {
  Pair p(GetParam());
  ASSERT_TRUE(SSL_is_init_finished(p.server) && SSL_is_init_finished(p.client));
  ASSERT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(p.server)), GetParam());
  // Two records from the client and one from the server go through OpenSSL
  // first, so neither sequence starts at zero.
  SSL_write(p.client, "one\n", 4);
  SSL_write(p.client, "two\n", 4);
  Pair::give(p.server, Pair::from(p.client));
  char buf[64];
  ASSERT_EQ(SSL_read(p.server, buf, sizeof buf), 4);
  ASSERT_EQ(SSL_read(p.server, buf, sizeof buf), 4);
  SSL_write(p.server, "ok\n", 3);
  Pair::give(p.client, Pair::from(p.server));
  ASSERT_EQ(Pair::reads(p.client), "ok\n");

  std::string clientSecret = p.secrets.client, serverSecret = p.secrets.server;
  TlsRecords::Direction in{clientSecret, 2}, out{serverSecret, 1};
  auto records =
      TlsRecords::make(SSL_get_current_cipher(p.server), std::move(in), std::move(out), true);
  ASSERT_NE(records, nullptr);
  // The caller's copies of the secrets are wiped.
  EXPECT_EQ(in.secret.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(out.secret.find_first_not_of('\0'), std::string::npos);

  // Sealed by us, opened by OpenSSL: many records, the last one short.
  std::string sealed;
  std::string big = pattern(100'000, 'a');
  ASSERT_TRUE(records->seal(big, sealed));
  Pair::give(p.client, sealed);
  EXPECT_EQ(Pair::reads(p.client), big);

  // Sealed by OpenSSL, opened by us, arriving in odd pieces and read into a
  // small buffer, so that records are both split and held.
  Reader r{*records};
  std::string up = pattern(70'000, 'b');
  SSL_write(p.client, up.data(), static_cast<int>(up.size()));
  r.feed(Pair::from(p.client), 777, 1000);
  EXPECT_EQ(r.last.state, State::ok) << r.last.problem;
  EXPECT_EQ(r.plain, up);

  // The client updates its keys and asks for ours to change: we answer
  // before our next data, and both directions go on under the new keys.
  ASSERT_EQ(SSL_key_update(p.client, SSL_KEY_UPDATE_REQUESTED), 1);
  SSL_write(p.client, "after\n", 6);
  r.plain.clear();
  r.feed(Pair::from(p.client));
  EXPECT_EQ(r.plain, "after\n");
  EXPECT_TRUE(records->answerDue());
  sealed.clear();
  ASSERT_TRUE(records->seal("still here\n", sealed));
  EXPECT_FALSE(records->answerDue());
  Pair::give(p.client, sealed);
  EXPECT_EQ(Pair::reads(p.client), "still here\n");
  SSL_write(p.client, "again\n", 6);
  r.plain.clear();
  r.feed(Pair::from(p.client));
  EXPECT_EQ(r.plain, "again\n");

  // Our close_notify is one OpenSSL understands, and the client's ends our
  // reading.
  sealed.clear();
  ASSERT_TRUE(records->sealCloseNotify(sealed));
  Pair::give(p.client, sealed);
  Pair::reads(p.client);
  EXPECT_EQ(SSL_get_error(p.client, -1), SSL_ERROR_ZERO_RETURN);
  EXPECT_FALSE(records->seal("too late", sealed));
  SSL_shutdown(p.client);
  r.feed(Pair::from(p.client));
  EXPECT_EQ(r.last.state, State::end);
}

// The independent records are only a yardstick if OpenSSL agrees with them:
// it opens what they seal, through padding and a key update, and they open
// what OpenSSL seals.
TEST_P(TlsRecordsSuite, IndependentRecordsAgreeWithOpenSSL) {
  Pair p(GetParam());
  RfcRecords client(p.suite(), p.secrets.client), server(p.suite(), p.secrets.server);
  std::string stream = inOrder({client.seal(test::kApplicationDataType, "padded\n", 100),
                                client.seal(test::kHandshakeType, test::keyUpdate(false))});
  client.update();
  stream += client.seal(test::kApplicationDataType, "after\n");
  Pair::give(p.server, stream);
  EXPECT_EQ(Pair::reads(p.server), "padded\nafter\n");

  SSL_write(p.server, "hello\n", 6);
  std::string sealed = Pair::from(p.server);
  auto r = server.open(sealed);
  ASSERT_TRUE(r && r->authentic);
  EXPECT_EQ(r->type, test::kApplicationDataType);
  EXPECT_EQ(r->content, "hello\n");
}

// Our own key update, due after a few records when the limit is lowered:
// OpenSSL follows it, and no key seals more records than the limit.
TEST_P(TlsRecordsSuite, RetiresTheWriteKeyAtTheLimit) {
  for (uint64_t limit : {2, 5}) {
    SCOPED_TRACE(limit);
    TakenOver t(true, limit, GetParam());
    std::string sealed, sent;
    for (size_t n : {100'000, 1, 0, 40'000, 7}) {
      std::string data = pattern(n, static_cast<char>(n));
      ASSERT_TRUE(t.records->seal(data, sealed));
      sent += data;
    }
    EXPECT_EQ(t.peerReads(sealed), sent);
    auto got = t.sealedRecords(sealed);
    size_t dataRecords = 0, updates = 0, underKey = 0;
    for (const auto& [type, content] : got) {
      ++underKey;
      EXPECT_LE(underKey, limit);
      if (type == test::kHandshakeType) {
        ++updates;
        underKey = 0;
      } else {
        ++dataRecords;
      }
    }
    // Every key but the last sealed limit - 1 data records and its update.
    EXPECT_EQ(updates, (dataRecords - 1) / (limit - 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, TlsRecordsSuite,
                         ::testing::Values("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                           "TLS_CHACHA20_POLY1305_SHA256"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.substr(4, n.find('_', 4) - 4) + std::to_string(info.index);
                         });

// What the peer sends after its first line of data, as records of the
// independent sealer continuing its stream.
using Script = std::function<std::string(RfcRecords&)>;

std::string repeat(int n, const Script& one, RfcRecords& r) {
  std::string s;
  for (int i = 0; i < n; i++) s += one(r);
  return s;
}
std::string data(RfcRecords& r, std::string_view d, size_t padding = 0) {
  return r.seal(test::kApplicationDataType, d, padding);
}
std::string handshake(RfcRecords& r, std::string_view m) { return r.seal(test::kHandshakeType, m); }
std::string keyUpdate(RfcRecords& r, bool requested) {
  std::string rec = handshake(r, test::keyUpdate(requested));
  r.update();
  return rec;
}
std::string empty(RfcRecords& r) { return data(r, ""); }

TEST(TlsRecords, RefusesWithTheAlertItCallsFor) {
  struct Case {
    const char* name;
    bool server;  // the side taken over
    Script script;
    uint8_t alert;
  };
  auto spoil = [](std::string rec, size_t at, char x) {
    rec[at] = x;
    return rec;
  };
  const Case cases[] = {
      {"a flipped bit", true, [&](RfcRecords& r) { return spoil(data(r, "bad\n"), 7, 'x'); },
       Alert::kBadRecordMac},
      {"a record sealed under a sequence number skipped", true,
       [](RfcRecords& r) {
         data(r, "lost\n");
         return data(r, "bad\n");
       },
       Alert::kBadRecordMac},
      {"a record too short for its tag", true,
       [](RfcRecords&) { return std::string("\x17\x03\x03\x00\x0f", 5) + std::string(15, 'x'); },
       Alert::kBadRecordMac},
      {"a handshake record in the clear", true,
       [&](RfcRecords& r) { return spoil(data(r, "bad\n"), 0, test::kHandshakeType); },
       Alert::kUnexpectedMessage},
      {"a change_cipher_spec after the handshake", true,
       [](RfcRecords&) { return std::string("\x14\x03\x03\x00\x01\x01", 6); },
       Alert::kUnexpectedMessage},
      {"a ciphertext over 2^14 + 256 bytes", true,
       [](RfcRecords&) { return std::string("\x17\x03\x03\x41\x01") + std::string(16641, 'x'); },
       Alert::kRecordOverflow},
      {"an inner plaintext over 2^14 + 1 bytes", true,
       [](RfcRecords& r) { return data(r, std::string(16384, 'd'), 1); }, Alert::kRecordOverflow},
      {"an inner plaintext of padding only", true,
       [](RfcRecords& r) { return r.sealInner(std::string(20, '\0')); }, Alert::kUnexpectedMessage},
      {"an unknown content type", true, [](RfcRecords& r) { return r.seal(24, "beat"); },
       Alert::kUnexpectedMessage},
      {"a protected change_cipher_spec", true,
       [](RfcRecords& r) { return r.seal(test::kChangeCipherSpec, "\x01"); },
       Alert::kUnexpectedMessage},
      {"an empty alert", true, [](RfcRecords& r) { return r.seal(test::kAlertType, ""); },
       Alert::kUnexpectedMessage},
      {"an alert of three bytes", true,
       [](RfcRecords& r) { return r.seal(test::kAlertType, std::string("\x02\x28\x00", 3)); },
       Alert::kDecodeError},
      {"an empty handshake record", true, [](RfcRecords& r) { return handshake(r, ""); },
       Alert::kUnexpectedMessage},
      {"a key update of two bytes", true,
       [](RfcRecords& r) { return handshake(r, test::handshakeMessage(24, std::string(2, '\0'))); },
       Alert::kDecodeError},
      {"a key update asking for what is not defined", true,
       [](RfcRecords& r) { return handshake(r, test::handshakeMessage(24, "\x02")); },
       Alert::kIllegalParameter},
      {"two key updates in one record", true,
       [](RfcRecords& r) { return handshake(r, test::keyUpdate(false) + test::keyUpdate(false)); },
       Alert::kUnexpectedMessage},
      {"data after a key update in its record", true,
       [](RfcRecords& r) { return handshake(r, test::keyUpdate(false) + "\x17"); },
       Alert::kUnexpectedMessage},
      {"a handshake message of the handshake", true,
       [](RfcRecords& r) { return handshake(r, test::handshakeMessage(20, std::string(32, 'f'))); },
       Alert::kUnexpectedMessage},
      {"a ticket sent to a server", true,
       [](RfcRecords& r) { return handshake(r, test::newSessionTicket()); },
       Alert::kUnexpectedMessage},
      {"a ticket whose vectors do not add up", false,
       [](RfcRecords& r) {
         std::string t = test::newSessionTicket();
         t[3] = static_cast<char>(t[3] + 1);
         return handshake(r, t + "x");
       },
       Alert::kDecodeError},
      {"a ticket too long to hold", false,
       [](RfcRecords& r) { return handshake(r, test::newSessionTicket(8000)); },
       Alert::kDecodeError},
      {"data between the parts of a key update", true,
       [](RfcRecords& r) {
         return inOrder({handshake(r, test::keyUpdate(false).substr(0, 2)), data(r, "bad\n")});
       },
       Alert::kUnexpectedMessage},
      {"an empty record between the parts of a ticket", false,
       [](RfcRecords& r) {
         return inOrder({handshake(r, test::newSessionTicket().substr(0, 9)), empty(r)});
       },
       Alert::kUnexpectedMessage},
      {"an alert between the parts of a key update", true,
       [](RfcRecords& r) {
         return inOrder({handshake(r, test::keyUpdate(false).substr(0, 4)),
                         r.seal(test::kAlertType, test::alert(1, 0))});
       },
       Alert::kUnexpectedMessage},
      {"a flipped bit after a key update asked for", false,
       [&](RfcRecords& r) {
         return inOrder({keyUpdate(r, true), spoil(data(r, "bad\n"), 7, 'x')});
       },
       Alert::kBadRecordMac},
      {"33 records in a row without data", true, [](RfcRecords& r) { return repeat(33, empty, r); },
       Alert::kUnexpectedMessage},
      {"33 key updates in a row", false,
       [](RfcRecords& r) {
         return repeat(
             33, [](RfcRecords& k) { return keyUpdate(k, false); }, r);
       },
       Alert::kUnexpectedMessage},
      // The peer's own alert ends the connection, and is not answered.
      {"the peer's fatal alert", true,
       [](RfcRecords& r) { return r.seal(test::kAlertType, test::alert(2, 40)); }, 0},
      {"the peer's alert at warning level", false,
       [](RfcRecords& r) { return r.seal(test::kAlertType, test::alert(1, 42)); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakenOver t(c.server);
    auto again = t.make();
    std::string stream = data(t.peer, "before\n");
    stream += c.script(t.peer);
    // Anything after the refusal is never looked at.
    stream += data(t.peer, "after\n");
    // All at once, and byte by byte into a buffer smaller than a record.
    for (auto [records, step, cap] : {std::tuple(t.records.get(), stream.size(), size_t{1 << 16}),
                                      std::tuple(again.get(), size_t{1}, size_t{3})}) {
      Reader r{*records};
      r.feed(stream, step, cap);
      EXPECT_EQ(r.plain, "before\n");
      EXPECT_EQ(r.last.state, State::failed);
      EXPECT_EQ(static_cast<int>(r.last.alert), c.alert) << r.last.problem;
      // And it stays refused.
      char buf[16];
      auto o = records->open(stream.data(), stream.size(), buf, sizeof buf);
      EXPECT_EQ(o.state, State::failed);
      EXPECT_EQ(o.produced, 0u);
    }
    if (c.alert == 0) continue;
    // The alert alone (a key update asked for is owed no more) reaches
    // OpenSSL at the other end as that alert.
    std::string sealed;
    ASSERT_TRUE(t.records->sealAlert(c.alert, sealed));
    EXPECT_EQ(t.sealedRecords(sealed).size(), 1u);
    EXPECT_EQ(t.peerReads(sealed), "");
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_AD_REASON_OFFSET + c.alert);
    ERR_clear_error();
    EXPECT_FALSE(t.records->seal("more", sealed));
  }
}

// Records without data that a side takes and skips, up to the limit of 32
// in a row, and the largest record there may be.
TEST(TlsRecords, AcceptsWhatRfc8446Allows) {
  struct Case {
    const char* name;
    bool server;
    Script script;
    std::string data;  // what it carries after "before\n"
  };
  std::string most = pattern(16384, 'm');
  const Case cases[] = {
      {"32 empty records", true,
       [](RfcRecords& r) {
         return inOrder({repeat(32, empty, r), data(r, "x")});
       },
       "x"},
      {"32 key updates and empty records, twice, with data between", false,
       [](RfcRecords& r) {
         auto update = [](RfcRecords& k) { return keyUpdate(k, false); };
         return inOrder({repeat(16, update, r), repeat(16, empty, r), data(r, "x"),
                         repeat(16, empty, r), repeat(16, update, r), data(r, "y")});
       },
       "xy"},
      {"a ticket to a client", false,
       [](RfcRecords& r) {
         return inOrder({handshake(r, test::newSessionTicket()), data(r, "x")});
       },
       "x"},
      {"a ticket split over three records", false,
       [](RfcRecords& r) {
         std::string t = test::newSessionTicket(200);
         return inOrder({handshake(r, t.substr(0, 3)), handshake(r, t.substr(3, 100)),
                         handshake(r, t.substr(103)), data(r, "x")});
       },
       "x"},
      {"two tickets in one record", false,
       [](RfcRecords& r) {
         return inOrder(
             {handshake(r, test::newSessionTicket(1) + test::newSessionTicket(2)), data(r, "x")});
       },
       "x"},
      {"user_canceled", true,
       [](RfcRecords& r) {
         return inOrder({r.seal(test::kAlertType, test::alert(1, 90)), data(r, "x")});
       },
       "x"},
      {"a full record padded to the largest inner plaintext", true,
       [&](RfcRecords& r) {
         return inOrder({data(r, most), data(r, "p", 16383)});
       },
       most + "p"},
      {"padding without data", true,
       [](RfcRecords& r) {
         return inOrder({data(r, "", 16384), data(r, "x", 3)});
       },
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakenOver t(c.server);
    auto again = t.make();
    std::string stream = data(t.peer, "before\n");
    stream += c.script(t.peer);
    stream += t.peer.seal(test::kAlertType, test::alert(1, 0));
    for (auto [records, step, cap] : {std::tuple(t.records.get(), stream.size(), size_t{1 << 16}),
                                      std::tuple(again.get(), size_t{5}, size_t{7})}) {
      Reader r{*records};
      r.feed(stream, step, cap);
      EXPECT_EQ(r.plain, "before\n" + c.data);
      EXPECT_EQ(r.last.state, State::end) << r.last.problem;
    }
  }
}

// Key updates the peer asks for are answered once, before our next record,
// however many came while we were silent; OpenSSL at the other end follows
// every answer.
TEST(TlsRecords, AnswersKeyUpdateRequestsOnce) {
  struct Case {
    const char* name;
    // R: the peer asks for a key update, N: it updates without asking,
    // d: it sends data; W: we send data, I: we are idle and send what is due.
    const char* steps;
    size_t answers;
  };
  const Case cases[] = {
      {"three requests while we are silent", "RRRdW", 1},
      {"requests answered while idle, then data", "RdRIW", 1},
      {"a request after our answer", "RWdRW", 2},
      {"updates without a request", "NNdW", 0},
      {"idle with nothing due", "dIW", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakenOver t(true);
    Reader r{*t.records};
    std::string sealed, sent;
    int n = 0;
    for (const char* s = c.steps; *s != '\0'; s++) {
      switch (*s) {
        case 'R':
        case 'N':
          r.feed(keyUpdate(t.peer, *s == 'R'));
          break;
        case 'd':
          r.feed(data(t.peer, "x"));
          break;
        case 'W': {
          std::string line = "reply " + std::to_string(n++) + "\n";
          ASSERT_TRUE(t.records->seal(line, sealed));
          EXPECT_FALSE(t.records->answerDue());
          sent += line;
          break;
        }
        case 'I':
          ASSERT_TRUE(t.records->sealDue(sealed));
          EXPECT_FALSE(t.records->answerDue());
          break;
      }
      EXPECT_EQ(r.last.state, State::ok) << r.last.problem;
    }
    EXPECT_EQ(t.peerReads(sealed), sent);
    size_t updates = 0;
    for (const auto& rec : t.sealedRecords(sealed)) updates += rec.first == test::kHandshakeType;
    EXPECT_EQ(updates, c.answers);
  }
}

// A key update may come in pieces, each its own record under the old key;
// the new key holds from the record that completes it.
TEST(TlsRecords, FollowsAKeyUpdateSplitOverRecords) {
  const std::vector<size_t> cuts[] = {{1, 4}, {2, 3}, {3, 2}, {4, 1}, {1, 1, 1, 1, 1}};
  for (bool requested : {false, true}) {
    for (const auto& cut : cuts) {
      SCOPED_TRACE(testing::Message() << "requested " << requested << ", first piece " << cut[0]
                                      << " of " << cut.size());
      TakenOver t(true);
      std::string message = test::keyUpdate(requested), stream;
      for (size_t at = 0, i = 0; i < cut.size(); at += cut[i++]) {
        stream += handshake(t.peer, message.substr(at, cut[i]));
      }
      t.peer.update();
      stream += data(t.peer, "under the new key\n");
      Reader r{*t.records};
      r.feed(stream, 3, 5);
      EXPECT_EQ(r.plain, "under the new key\n");
      EXPECT_EQ(r.last.state, State::ok) << r.last.problem;
      EXPECT_EQ(t.records->answerDue(), requested);
      std::string sealed;
      ASSERT_TRUE(t.records->seal("ok\n", sealed));
      EXPECT_EQ(t.peerReads(sealed), "ok\n");
    }
  }
}

TEST(TlsRecords, MakeRefusesWhatItCannotUse) {
  Pair p("TLS_AES_256_GCM_SHA384");
  const SSL_CIPHER* suite = SSL_get_current_cipher(p.server);
  std::string secret = p.secrets.client;
  // A secret not of the suite's hash length is wiped all the same.
  EXPECT_EQ(TlsRecords::make(suite, {secret.substr(0, 32), 0}, {secret, 0}, true), nullptr);
  TlsRecords::Direction in{secret, 0}, out{secret.substr(0, 47), 0};
  EXPECT_EQ(TlsRecords::make(suite, std::move(in), std::move(out), true), nullptr);
  EXPECT_EQ(in.secret.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(out.secret.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(TlsRecords::make(nullptr, {secret, 0}, {secret, 0}, true), nullptr);
}

}  // namespace
}  // namespace nodra::relay
