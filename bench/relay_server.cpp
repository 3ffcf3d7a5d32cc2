// The relay server alone, for the benchmark: relay.test with a given
// certificate and state directory on a loopback port, until killed.
// RELAY_QUIET leaves out its log, RELAY_THREADS sets its I/O threads, and
// RELAY_GREETING the seconds a connection has for its greeting (the
// ClientHello, and a nodra's handshake and hello), so that the hostile-load
// benchmark need not wait the full 15 s for every crowd to be closed, and
// RELAY_PRESENCE the seconds between its rounds of housekeeping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "relay/server.h"
#include "support.h"
#include "util/log.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: relay-server STATEDIR CERT.pem KEY.pem\n");
    return 2;
  }
  auto readAll = [](const char* path) {
    std::string s;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  auto cert = nodra::relay::TlsCertificate::FromPEM(readAll(argv[2]), readAll(argv[3]));
  if (!cert) {
    std::fprintf(stderr, "relay-server: %s\n", cert.error().message().c_str());
    return 1;
  }
  nodra::Logger logger(2);
  nodra::relay::Server server;
  server.Name = "relay.test";
  nodra::relay::CertificateRef ref = *cert;
  server.Certificate = [ref](std::string_view) -> nodra::Result<nodra::relay::CertificateRef> {
    return ref;
  };
  server.Store.Dir = argv[1];
  server.Logger = std::getenv("RELAY_QUIET") != nullptr ? nullptr : &logger;
  server.PerAddress = 1 << 20;
  server.PerMinute = 1 << 30;
  if (const char* t = std::getenv("RELAY_THREADS")) server.Threads = std::atoi(t);
  if (const char* p = std::getenv("RELAY_PRESENCE")) {
    server.Presence = std::chrono::duration_cast<nodra::relay::Server::Duration>(
        std::chrono::duration<double>(std::atof(p)));
  }
  if (const char* g = std::getenv("RELAY_GREETING")) {
    server.Greeting = std::chrono::duration_cast<nodra::relay::Server::Duration>(
        std::chrono::duration<double>(std::atof(g)));
  }

  int port = 0;
  int fd = nodra::test::listenLocal(&port, 4096);
  std::printf("port %d\n", port);
  std::fflush(stdout);
  auto r = server.Serve(fd);
  std::fprintf(stderr, "relay-server: %s\n", r ? "done" : r.error().message().c_str());
  return 0;
}
