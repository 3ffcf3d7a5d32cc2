// What plain OpenSSL spends on this machine for the relay's two costliest
// jobs, each done the simplest way, as a yardstick for relay-bench: this
// machine's speed drifts by a third over tens of minutes, so a figure of the
// relay means something only beside these, measured in the same minutes.
//   handshake  CPU ms of the server side of one mutual TLS 1.3 handshake
//              (P-256 certificates on both sides, X25519, no tickets,
//              OpenSSL's defaults otherwise): accept, handshake, close, on
//              a blocking socket
//   bulk       CPU s per GB of a loop that reads 256 KiB of plain bytes
//              from one socket and sends all their TLS records to another
//              with one write
// Each cost is the CPU time of the thread doing the work, from
// CLOCK_THREAD_CPUTIME_ID (user and system); the peers run on other threads.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testtls.h"

using namespace nodra::test;

namespace {

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

SSL_CTX* serverContext(const KeyCert& kc) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  useKeyCert(ctx, kc);
  return ctx;
}

// One round of n handshakes; the server thread's CPU ms per handshake.
double handshakeRound(const KeyCert& server, const KeyCert& client, int n) {
  SSL_CTX* ctx = serverContext(server);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  int port = 0;
  int lfd = listenLocal(&port);
  double cost = 0;
  std::thread serving([&] {
    double t0 = threadCpu();
    for (int i = 0; i < n; i++) {
      int fd = ::accept(lfd, nullptr, nullptr);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) std::fprintf(stderr, "a handshake failed\n");
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    }
    cost = (threadCpu() - t0) * 1000 / n;
  });
  ClientOptions opt{.sni = "relay.test", .identity = &client, .alpn = {}};
  for (int i = 0; i < n; i++) Client c(port, opt);
  serving.join();
  ::close(lfd);
  SSL_CTX_free(ctx);
  return cost;
}

// One round of the simplest batching loop carrying `bytes`; its CPU s per GB.
double bulkRound(const KeyCert& server, uint64_t bytes) {
  SSL_CTX* ctx = serverContext(server);
  int inPort = 0, outPort = 0;
  int inL = listenLocal(&inPort), outL = listenLocal(&outPort);
  double cost = 0;
  std::thread loop([&] {
    int out = ::accept(outL, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, out);
    if (SSL_accept(ssl) != 1) std::fprintf(stderr, "the handshake failed\n");
    BIO* pending = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, pending);
    int in = ::accept(inL, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    double t0 = threadCpu();
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n <= 0) break;
      size_t written = 0;
      SSL_write_ex(ssl, buf.data(), static_cast<size_t>(n), &written);
      char* data = nullptr;
      long len = BIO_get_mem_data(pending, &data);
      sendAll(out, std::string_view(data, static_cast<size_t>(len)));
      (void)BIO_reset(pending);
    }
    cost = (threadCpu() - t0) / (static_cast<double>(bytes) / 1e9);
    SSL_free(ssl);
    ::close(in);
    ::close(out);
  });
  std::thread receiver([&] {
    ClientOptions opt{.sni = "relay.test", .alpn = {}};
    Client c(outPort, opt);
    std::vector<char> buf(256 * 1024);
    size_t got = 0;
    while (SSL_read_ex(c.ssl(), buf.data(), buf.size(), &got) == 1) {
    }
  });
  int feed = connectLocal(inPort);
  std::vector<char> chunk(1 << 20, 'u');
  for (uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
    sendAll(feed, std::string_view(chunk.data(), chunk.size()));
  }
  ::close(feed);
  loop.join();
  receiver.join();
  ::close(inL);
  ::close(outL);
  SSL_CTX_free(ctx);
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  int handshakes = 1000, rounds = 5;
  double gb = 1;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--only") only = argv[i + 1];
    if (k == "--handshakes") handshakes = std::atoi(argv[i + 1]);
    if (k == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (k == "--gb") gb = std::atof(argv[i + 1]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  TestCA ca;
  KeyCert server = ca.issue("relay.test");
  KeyCert client = selfSigned();
  auto want = [&](const char* part) { return only.empty() || only == part; };
  if (want("bulk")) {
    std::vector<double> cost;
    for (int r = 0; r < 3; r++) cost.push_back(bulkRound(server, static_cast<uint64_t>(gb * 1e9)));
    std::sort(cost.begin(), cost.end());
    std::printf("reference bulk: %.3f CPU-s/GB, median of 3 rounds (%.3f - %.3f)\n", median(cost),
                cost.front(), cost.back());
  }
  if (want("handshake")) {
    std::vector<double> cost;
    for (int r = 0; r < rounds; r++) cost.push_back(handshakeRound(server, client, handshakes));
    std::sort(cost.begin(), cost.end());
    std::printf("reference handshake: %.3f ms CPU, median of %d rounds (%.3f - %.3f)\n",
                median(cost), rounds, cost.front(), cost.back());
  }
  return 0;
}
