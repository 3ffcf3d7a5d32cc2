// tlsLibrary(): mutual TLS through contexts made with it, for each key type a
// nodra or a CA may use, with keys loaded in the default context as the relay
// and nodra-peer load theirs; and the certificates it must still refuse.
#include "relay/tls_library.h"

#include <gtest/gtest.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nodra::test {
namespace {

using relay::tlsLibrary;

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Ctx = std::unique_ptr<SSL_CTX, Free<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Free<SSL, SSL_free>>;

// A DSA key, of a type that TLS 1.3 does not use.
Key dsaKey() {
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY_paramgen_init(pc);
  EVP_PKEY_CTX_set_dsa_paramgen_bits(pc, 2048);
  EVP_PKEY_paramgen(pc, &params);
  EVP_PKEY_CTX_free(pc);
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_keygen_init(kc);
  EVP_PKEY_keygen(kc, &k);
  EVP_PKEY_CTX_free(kc);
  EVP_PKEY_free(params);
  return Key(k);
}

Key newKey(const std::string& type) {
  if (type == "P-256" || type == "P-384") return Key(EVP_EC_gen(type.c_str()));
  if (type == "RSA") return Key(EVP_RSA_gen(2048));
  if (type == "DSA") return dsaKey();
  return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, type.c_str()));
}

enum class Role { CA, Leaf };

// A certificate for key, signed by issuerKey and naming issuer (itself when
// issuer is null); a leaf issued by a CA names cn as its DNS name.
Cert newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
             Role role = Role::Leaf) {
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer != nullptr ? issuer : x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  const char* ext = role == Role::CA ? "critical,CA:TRUE" : "CA:FALSE";
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ext);
  X509_add_ext(x.get(), e, -1);
  X509_EXTENSION_free(e);
  if (issuer != nullptr) {
    e = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, ("DNS:" + cn).c_str());
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  // Ed25519 signs the message itself: no digest.
  const EVP_MD* md = EVP_PKEY_is_a(issuerKey, "ED25519") ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), issuerKey, md) <= 0) ADD_FAILURE() << "cannot sign for " << cn;
  return x;
}

std::string der(X509* x) {
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(std::max(n, 0)));
  OPENSSL_free(p);
  return s;
}

// The relay's side, as newServerContext makes it, but from the minimum
// version given.
Ctx serverContext(OSSL_LIB_CTX* lib, X509* cert, EVP_PKEY* key, int minVersion) {
  Ctx ctx(SSL_CTX_new_ex(lib, nullptr, TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), minVersion);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_cert_verify_callback(
      ctx.get(), [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
  return ctx;
}

// A nodra's side, as nodra-peer makes it: its own certificate, and the
// relay's verified against ca, up to the maximum version given.
Ctx clientContext(OSSL_LIB_CTX* lib, X509* cert, EVP_PKEY* key, X509* ca, int maxVersion) {
  Ctx ctx(SSL_CTX_new_ex(lib, nullptr, TLS_client_method()));
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// A CA, the relay's certificate from it for relay.test, and a nodra's
// self-signed one, all with keys of one type made in the default context.
struct Parties {
  Key caKey, relayKey, nodraKey;
  Cert ca, relayCert, nodraCert;
  explicit Parties(const std::string& type)
      : caKey(newKey(type)), relayKey(newKey(type)), nodraKey(newKey(type)) {
    if (!caKey || !relayKey || !nodraKey) throw std::runtime_error("no " + type + " key");
    ca = newCert(caKey.get(), "CA", nullptr, caKey.get(), Role::CA);
    relayCert = newCert(relayKey.get(), "relay.test", ca.get(), caKey.get());
    nodraCert = newCert(nodraKey.get(), "nodra", nullptr, nodraKey.get());
  }
  Ctx server(OSSL_LIB_CTX* lib, int minVersion) const {
    return serverContext(lib, relayCert.get(), relayKey.get(), minVersion);
  }
  Ctx client(OSSL_LIB_CTX* lib, int maxVersion) const {
    return clientContext(lib, nodraCert.get(), nodraKey.get(), ca.get(), maxVersion);
  }
};

// The encoded public key (for EC, the point).
std::string publicBytes(EVP_PKEY* key) {
  unsigned char* p = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(key, &p);
  std::string s(reinterpret_cast<char*>(p), n);
  OPENSSL_free(p);
  return s;
}

struct Outcome {
  bool clientDone = false;
  bool serverDone = false;
  int serverReason = 0;  // of the server's last error, when it failed
};

// Runs the handshake between a new client and server joined in memory;
// tamper, when set, may change each flight of the client before the server
// reads it.
Outcome handshake(SSL* client, SSL* server,
                  const std::function<void(std::string&)>& tamper = nullptr) {
  BIO* toServer = BIO_new(BIO_s_mem());
  BIO* toClient = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(toServer, -1);
  BIO_set_mem_eof_return(toClient, -1);
  BIO_up_ref(toServer);  // each is held by both ends
  BIO_up_ref(toClient);
  SSL_set_bio(client, toClient, toServer);
  SSL_set_bio(server, toServer, toClient);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  SSL_set1_host(client, "relay.test");
  Outcome o;
  auto step = [](SSL* ssl, bool& done) {
    int r = SSL_do_handshake(ssl);
    done = r == 1;
    return done || SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ;
  };
  for (int round = 0; round < 10 && !(o.clientDone && o.serverDone); ++round) {
    ERR_clear_error();
    if (!o.clientDone && !step(client, o.clientDone)) break;
    if (tamper) {
      std::string flight(static_cast<size_t>(BIO_pending(toServer)), '\0');
      BIO_read(toServer, flight.data(), static_cast<int>(flight.size()));
      tamper(flight);
      BIO_write(toServer, flight.data(), static_cast<int>(flight.size()));
    }
    ERR_clear_error();
    if (!o.serverDone && !step(server, o.serverDone)) {
      o.serverReason = ERR_GET_REASON(ERR_peek_last_error());
      break;
    }
  }
  ERR_clear_error();
  return o;
}

// Whether key's signature over message checks with peer, a key of
// tlsLibrary(); the digest is the key type's default.
bool signatureChecks(EVP_PKEY* key, EVP_PKEY* peer, const std::string& message,
                     const std::string& signed_) {
  const char* md = EVP_PKEY_is_a(key, "ED25519") ? nullptr : "SHA256";
  auto bytes = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  size_t n = 0;
  std::vector<unsigned char> sig;
  bool made = EVP_DigestSignInit_ex(sctx, nullptr, md, nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestSign(sctx, nullptr, &n, bytes(signed_), signed_.size()) == 1;
  sig.resize(n);
  made = made && EVP_DigestSign(sctx, sig.data(), &n, bytes(signed_), signed_.size()) == 1;
  EVP_MD_CTX_free(sctx);
  EXPECT_TRUE(made);
  EVP_MD_CTX* vctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit_ex(vctx, nullptr, md, tlsLibrary(), nullptr, peer, nullptr) == 1 &&
            EVP_DigestVerify(vctx, sig.data(), n, bytes(message), message.size()) == 1;
  EVP_MD_CTX_free(vctx);
  ERR_clear_error();
  return ok;
}

TEST(TlsLibrary, MutualHandshakeForEachKeyType) {
  ASSERT_NE(tlsLibrary(), nullptr);
  for (std::string type : {"P-256", "P-384", "ED25519", "RSA"}) {
    SCOPED_TRACE(type);
    Parties p(type);
    Ctx sctx = p.server(tlsLibrary(), TLS1_3_VERSION);
    Ctx cctx = p.client(tlsLibrary(), TLS1_3_VERSION);

    // Twice, the second time with the keys already copied into the context.
    for (int round = 0; round < 2; ++round) {
      Ssl server(SSL_new(sctx.get())), client(SSL_new(cctx.get()));
      Outcome o = handshake(client.get(), server.get());
      ASSERT_TRUE(o.clientDone && o.serverDone) << "server's reason " << o.serverReason;
      EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
      EXPECT_EQ(SSL_version(server.get()), TLS1_3_VERSION);

      EVP_PKEY* nodraSeen = X509_get0_pubkey(SSL_get0_peer_certificate(server.get()));
      EVP_PKEY* relaySeen = X509_get0_pubkey(SSL_get0_peer_certificate(client.get()));
      ASSERT_TRUE(nodraSeen != nullptr && relaySeen != nullptr);
      EXPECT_EQ(EVP_PKEY_eq(nodraSeen, p.nodraKey.get()), 1);
      EXPECT_EQ(EVP_PKEY_eq(relaySeen, p.relayKey.get()), 1);
      EXPECT_EQ(EVP_PKEY_eq(nodraSeen, p.relayKey.get()), 0);
      EXPECT_TRUE(signatureChecks(p.nodraKey.get(), nodraSeen, "a hello", "a hello"));
      EXPECT_FALSE(signatureChecks(p.nodraKey.get(), nodraSeen, "a hello", "a hellO"));
      EXPECT_FALSE(signatureChecks(p.relayKey.get(), nodraSeen, "a hello", "a hello"));
    }
  }
}

// Each TLS 1.3 cipher suite and key share group that OpenSSL offers by
// default, the client offering it alone.
TEST(TlsLibrary, EachDefaultSuiteAndGroup) {
  ASSERT_NE(tlsLibrary(), nullptr);
  Parties p("P-256");
  Ctx sctx = p.server(tlsLibrary(), TLS1_3_VERSION);
  struct Case {
    const char* suite;
    const char* group;
    int groupNid;
  } cases[] = {
      {"TLS_AES_256_GCM_SHA384", "X25519", NID_X25519},
      {"TLS_CHACHA20_POLY1305_SHA256", "P-256", NID_X9_62_prime256v1},
      {"TLS_AES_128_GCM_SHA256", "X448", NID_X448},
      {"TLS_AES_256_GCM_SHA384", "P-384", NID_secp384r1},
      {"TLS_AES_128_GCM_SHA256", "P-521", NID_secp521r1},
      {"TLS_CHACHA20_POLY1305_SHA256", "ffdhe2048", NID_ffdhe2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suite) + " " + c.group);
    Ctx cctx = p.client(tlsLibrary(), TLS1_3_VERSION);
    ASSERT_EQ(SSL_CTX_set_ciphersuites(cctx.get(), c.suite), 1);
    ASSERT_EQ(SSL_CTX_set1_groups_list(cctx.get(), c.group), 1);
    Ssl server(SSL_new(sctx.get())), client(SSL_new(cctx.get()));
    Outcome o = handshake(client.get(), server.get());
    ASSERT_TRUE(o.clientDone && o.serverDone) << "server's reason " << o.serverReason;
    EXPECT_STREQ(SSL_get_cipher_name(server.get()), c.suite);
    EXPECT_EQ(SSL_get_negotiated_group(server.get()), c.groupNid);
  }
}

// A certificate parsed in tlsLibrary() gives the same key as in the default
// context, or none where the default gives none; key types outside TLS's
// are not decoded at all.
TEST(TlsLibrary, CertificatesParseAsInTheDefaultContext) {
  ASSERT_NE(tlsLibrary(), nullptr);
  Key p256 = newKey("P-256"), ed25519 = newKey("ED25519"), rsa = newKey("RSA"),
      p384 = newKey("P-384");
  Key dsa = newKey("DSA");
  ERR_clear_error();
  auto certDer = [](EVP_PKEY* k) {
    Cert c = newCert(k, "nodra", nullptr, k);
    return der(c.get());
  };
  std::string goodP256 = certDer(p256.get());
  std::string goodEd25519 = certDer(ed25519.get());

  // The P-256 point's last byte changed: no longer on the curve.
  std::string offCurve = goodP256;
  {
    std::string point = publicBytes(p256.get());
    size_t at = offCurve.find(point);
    ASSERT_NE(at, std::string::npos);
    offCurve[at + point.size() - 1] ^= 0x01;
  }
  // Ed25519's identifier turned into Ed448's (1.3.101.113), whose keys are
  // 57 bytes, not 32.
  std::string shortKey = goodEd25519;
  {
    const std::string ed25519Oid("\x06\x03\x2b\x65\x70", 5);
    size_t at = shortKey.find(ed25519Oid);
    ASSERT_NE(at, std::string::npos);
    // The signature algorithm names Ed25519 too; the key's is the second.
    at = shortKey.find(ed25519Oid, at + 1);
    ASSERT_NE(at, std::string::npos);
    shortKey[at + 4] = 0x71;
  }

  struct Case {
    std::string name;
    std::string der;
    EVP_PKEY* key;      // the key the certificate holds; null when none
    bool inTlsLibrary;  // whether tlsLibrary() decodes it
  } cases[] = {
      {"P-256", goodP256, p256.get(), true},
      {"P-384", certDer(p384.get()), p384.get(), true},
      {"Ed25519", goodEd25519, ed25519.get(), true},
      {"RSA", certDer(rsa.get()), rsa.get(), true},
      {"DSA, not a TLS key type", certDer(dsa.get()), dsa.get(), false},
      {"point not on the curve", offCurve, nullptr, false},
      {"Ed448 key of 32 bytes", shortKey, nullptr, false},
      {"truncated", goodP256.substr(0, goodP256.size() - 20), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (OSSL_LIB_CTX* lib : {static_cast<OSSL_LIB_CTX*>(nullptr), tlsLibrary()}) {
      bool expectKey = c.key != nullptr && (lib == nullptr || c.inTlsLibrary);
      X509* x = X509_new_ex(lib, nullptr);
      const auto* p = reinterpret_cast<const unsigned char*>(c.der.data());
      if (d2i_X509(&x, &p, static_cast<long>(c.der.size())) == nullptr) {
        EXPECT_FALSE(expectKey) << (lib ? "tls" : "default") << ": does not parse";
        continue;  // d2i_X509 freed x
      }
      EVP_PKEY* got = X509_get0_pubkey(x);
      EXPECT_EQ(got != nullptr, expectKey) << (lib ? "tls" : "default");
      if (got != nullptr && c.key != nullptr) {
        EXPECT_EQ(EVP_PKEY_eq(got, c.key), 1);
      }
      X509_free(x);
      ERR_clear_error();
    }
  }
}

// A client certificate spoilt in transit is refused at the Certificate
// message, as in the default context. TLS 1.2, where that message crosses
// in the clear.
TEST(TlsLibrary, SpoiltClientCertificateIsRefused) {
  ASSERT_NE(tlsLibrary(), nullptr);
  Parties p("P-256");
  std::string point = publicBytes(p.nodraKey.get());
  bool spoilt = false;
  auto spoil = [&](std::string& flight) {
    size_t at = flight.find(point);
    if (at == std::string::npos) return;
    flight[at + point.size() - 1] ^= 0x01;  // off the curve
    spoilt = true;
  };

  for (OSSL_LIB_CTX* lib : {static_cast<OSSL_LIB_CTX*>(nullptr), tlsLibrary()}) {
    SCOPED_TRACE(lib ? "tls" : "default");
    Ctx sctx = p.server(lib, TLS1_2_VERSION);
    Ctx cctx = p.client(lib, TLS1_2_VERSION);
    {
      Ssl server(SSL_new(sctx.get())), client(SSL_new(cctx.get()));
      Outcome o = handshake(client.get(), server.get());
      EXPECT_TRUE(o.serverDone) << "untouched: server's reason " << o.serverReason;
    }
    spoilt = false;
    Ssl server(SSL_new(sctx.get())), client(SSL_new(cctx.get()));
    Outcome o = handshake(client.get(), server.get(), spoil);
    EXPECT_TRUE(spoilt);
    EXPECT_FALSE(o.serverDone);
    EXPECT_EQ(o.serverReason, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
    EXPECT_EQ(SSL_get0_peer_certificate(server.get()), nullptr);
  }
}

}  // namespace
}  // namespace nodra::test
