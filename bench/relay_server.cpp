// The relay server alone, for the benchmark: relay.test with a given
// certificate and state directory on a loopback port, until killed.
// RELAY_QUIET leaves out its log, RELAY_THREADS sets its I/O threads, and
// RELAY_GREETING the seconds a connection has for its greeting (the
// ClientHello, and a nodra's handshake and hello), so that the hostile-load
// benchmark need not wait the full 15 s for every crowd to be closed, and
// RELAY_PRESENCE the seconds between its rounds of housekeeping.
// RELAY_PORT makes it listen on that port, so that a relay started again
// after a crash is found where the nodras left it. RELAY_CLOUDFLARE_API,
// with RELAY_CLOUDFLARE_TOKEN_FILE and RELAY_ADDRESS, gives it the name
// pointing of the real service: the daemon object on that API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "daemon/relayd.h"
#include "relay/server.h"
#include "support.h"
#include "util/log.h"

namespace {

// The daemon as the relay server sees it, as serve adapts it.
class DaemonRecords : public nodra::relay::Records {
 public:
  explicit DaemonRecords(std::shared_ptr<nodra::relayd> d) : d_(std::move(d)) {}
  nodra::Result<> Point(const nodra::Context& ctx, const std::string& name) override {
    return d_->Point(ctx, name);
  }
  nodra::Result<> Unpoint(const nodra::Context& ctx, const std::string& name) override {
    return d_->Unpoint(ctx, name);
  }

 private:
  std::shared_ptr<nodra::relayd> d_;
};

// The pointing the environment asks for; none when RELAY_CLOUDFLARE_API is
// unset. Exits when the daemon object cannot be built.
std::unique_ptr<DaemonRecords> pointingFromEnv(const nodra::Logger& logger,
                                               const std::string& stateDir) {
  const char* api = std::getenv("RELAY_CLOUDFLARE_API");
  if (api == nullptr) return nullptr;
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v != nullptr ? v : "");
  };
  nodra::Config cfg;
  cfg.Name = "relay.test";
  cfg.StateDir = stateDir;
  cfg.TokenFile = env("RELAY_CLOUDFLARE_TOKEN_FILE");
  cfg.Address = env("RELAY_ADDRESS");
  cfg.CloudflareAPI = api;
  auto d = nodra::newRelayd(logger, cfg);
  if (!d) {
    std::fprintf(stderr, "relay-server: %s\n", d.error().message().c_str());
    std::exit(1);
  }
  return std::make_unique<DaemonRecords>(*d);
}

// A listener on 127.0.0.1:port. SO_REUSEADDR lets a relay started again take
// the port back while the killed one's connections are still in TIME_WAIT.
int listenOn(int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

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

  // Never freed: the server may point names until its very end.
  server.Records = pointingFromEnv(logger, argv[1]).release();

  int port = 0;
  int fd = -1;
  if (const char* p = std::getenv("RELAY_PORT")) {
    port = std::atoi(p);
    fd = listenOn(port, 4096);
  } else {
    fd = nodra::test::listenLocal(&port, 4096);
  }
  if (fd < 0) {
    std::fprintf(stderr, "relay-server: cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  auto r = server.Serve(fd);
  std::fprintf(stderr, "relay-server: %s\n", r ? "done" : r.error().message().c_str());
  return 0;
}
