// What parsing a certificate and a mutual TLS 1.3 handshake cost, with the
// default library context and with tlsLibrary(). Both sides run in this
// thread over a BIO pair; each side's CPU time is counted on its own.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <time.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "relay/tls_library.h"
#include "testtls.h"

namespace {

using nodra::relay::tlsLibrary;

// Reads the calling thread's CPU clock rather than wall time; both sides run in this one thread,
// so the time between two readings belongs to whichever side ran in between. For example, 2 s and
// 5 ns give 2000000005.
int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Parses the first PEM certificate in the text, and throws when there is none. The caller owns the
// returned X509 and must free it.
X509* readCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (x == nullptr) throw std::runtime_error("bad certificate");
  return x;
}

EVP_PKEY* readKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (k == nullptr) throw std::runtime_error("bad key");
  return k;
}

// Turns a PEM certificate into its DER bytes. With p null, i2d_X509 allocates the buffer itself,
// which is why it is released with OPENSSL_free once copied.
std::string der(const std::string& pem) {
  X509* x = readCert(pem);
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  X509_free(x);
  return out;
}

// The libraries compared: the default one, and tlsLibrary().
OSSL_LIB_CTX* library(int64_t which) { return which == 0 ? nullptr : tlsLibrary(); }
const char* libraryName(int64_t which) { return which == 0 ? "default" : "tls"; }

// The DER is built once, outside the timed loop. Each iteration then creates an X509 in the chosen
// library context, decodes into it, and also demands the public key, so a certificate whose key
// cannot be had counts as not parsing.
void BM_ParseCertificate(benchmark::State& state) {
  OSSL_LIB_CTX* lib = library(state.range(0));
  std::string cert = der(nodra::test::selfSigned().certPem);
  for (auto _ : state) {
    X509* x = X509_new_ex(lib, nullptr);
    // d2i_X509 advances p past what it read, so p is set from the start of cert on every
    // iteration.
    const auto* p = reinterpret_cast<const unsigned char*>(cert.data());
    if (d2i_X509(&x, &p, static_cast<long>(cert.size())) == nullptr ||
        X509_get0_pubkey(x) == nullptr) {
      state.SkipWithError("the certificate does not parse");
      break;
    }
    X509_free(x);
  }
  state.SetLabel(libraryName(state.range(0)));
}
BENCHMARK(BM_ParseCertificate)->Arg(0)->Arg(1);

// The relay's side, as newServerContext makes it: TLS 1.3, a client
// certificate required and accepted as it is.
SSL_CTX* serverContext(OSSL_LIB_CTX* lib, X509* cert, EVP_PKEY* key) {
  // With tickets and the session cache off, no handshake can resume an earlier one, so each
  // iteration is a full handshake. Both callbacks return 1, so any client certificate passes, but
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT still makes the client send one.
  SSL_CTX* ctx = SSL_CTX_new_ex(lib, nullptr, TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_cert_verify_callback(
      ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  return ctx;
}

// The nodra's side, as nodra-peer makes it: its own certificate, the relay's
// checked against the CA.
SSL_CTX* clientContext(OSSL_LIB_CTX* lib, X509* cert, EVP_PKEY* key, X509* ca) {
  SSL_CTX* ctx = SSL_CTX_new_ex(lib, nullptr, TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The relay's certificate must chain to this CA, and SSL_set1_host in handshake also requires
  // the name relay.test.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// The relay's certificate is issued by the CA for relay.test. The nodra's certificate is
// self-signed, which only works because the server accepts any certificate. Parties owns every
// parsed object and frees them on destruction.
struct Parties {
  nodra::test::TestCA ca;
  X509* caCert;
  X509* serverCert;
  EVP_PKEY* serverKey;
  X509* clientCert;
  EVP_PKEY* clientKey;
  Parties() {
    nodra::test::KeyCert relay = ca.issue("relay.test");
    nodra::test::KeyCert nodra = nodra::test::selfSigned();
    caCert = readCert(ca.certPem());
    serverCert = readCert(relay.certPem);
    serverKey = readKey(relay.keyPem);
    clientCert = readCert(nodra.certPem);
    clientKey = readKey(nodra.keyPem);
  }
  ~Parties() {
    X509_free(caCert);
    X509_free(serverCert);
    EVP_PKEY_free(serverKey);
    X509_free(clientCert);
    EVP_PKEY_free(clientKey);
  }
};

// One handshake, from SSL_new to SSL_free on each side; adds each side's
// CPU time. False when it did not complete.
bool handshake(SSL_CTX* sctx, SSL_CTX* cctx, int64_t& serverNs, int64_t& clientNs) {
  int64_t t0 = threadCpuNs();
  SSL* client = SSL_new(cctx);
  SSL_set_tlsext_host_name(client, "relay.test");
  SSL_set1_host(client, "relay.test");
  int64_t t1 = threadCpuNs();
  SSL* server = SSL_new(sctx);
  int64_t t2 = threadCpuNs();
  clientNs += t1 - t0;
  serverNs += t2 - t1;
  BIO *cb = nullptr, *sb = nullptr;
  // Each side reads what the other writes. Each BIO is handed to its SSL for both reading and
  // writing, and is released when that SSL is freed.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(client, cb, cb);
  SSL_set_bio(server, sb, sb);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool clientDone = false, serverDone = false, ok = true;
  // The client goes first because it speaks first. Each call runs until the side waits for the
  // peer, and WANT_READ is the only error taken as progress. Ten rounds is the bound after which
  // the handshake counts as failed.
  for (int round = 0; ok && !(clientDone && serverDone) && round < 10; ++round) {
    int64_t a = threadCpuNs();
    if (!clientDone) {
      int r = SSL_do_handshake(client);
      clientDone = r == 1;
      ok = r == 1 || SSL_get_error(client, r) == SSL_ERROR_WANT_READ;
    }
    int64_t b = threadCpuNs();
    if (ok && !serverDone) {
      int r = SSL_do_handshake(server);
      serverDone = r == 1;
      ok = r == 1 || SSL_get_error(server, r) == SSL_ERROR_WANT_READ;
    }
    int64_t c = threadCpuNs();
    clientNs += b - a;
    serverNs += c - b;
  }
  // Completion alone is not enough: the client's chain and host check must have passed, and the
  // server must hold the client's certificate.
  ok = ok && clientDone && serverDone && SSL_get_verify_result(client) == X509_V_OK &&
       SSL_get0_peer_certificate(server) != nullptr;
  int64_t d = threadCpuNs();
  SSL_free(client);
  int64_t e = threadCpuNs();
  SSL_free(server);
  int64_t f = threadCpuNs();
  clientNs += e - d;
  serverNs += f - e;
  // Clears the error queue so that errors from this handshake do not carry over to the next.
  ERR_clear_error();
  return ok;
}

// Arguments: the server's library, the client's (0 default, 1 tlsLibrary()).
void BM_Handshake(benchmark::State& state) {
  // Static, so the keys and certificates are made once for all runs and never timed.
  static Parties parties;
  SSL_CTX* sctx = serverContext(library(state.range(0)), parties.serverCert, parties.serverKey);
  SSL_CTX* cctx =
      clientContext(library(state.range(1)), parties.clientCert, parties.clientKey, parties.caCert);
  int64_t serverNs = 0, clientNs = 0;
  for (auto _ : state) {
    if (!handshake(sctx, cctx, serverNs, clientNs)) {
      state.SkipWithError("the handshake failed");
      break;
    }
  }
  // Per-iteration microseconds: for example, 3,000,000 ns over 1000 iterations gives 3.
  auto n = static_cast<double>(state.iterations());
  state.counters["server_us"] = static_cast<double>(serverNs) / 1e3 / n;
  state.counters["client_us"] = static_cast<double>(clientNs) / 1e3 / n;
  state.SetLabel(std::string("server ") + libraryName(state.range(0)) + ", client " +
                 libraryName(state.range(1)));
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
}
// Both sides always use the same library: either both default or both tlsLibrary().
BENCHMARK(BM_Handshake)->Args({0, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
