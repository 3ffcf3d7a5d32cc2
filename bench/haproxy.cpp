#include "haproxy.h"

#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include "rig.h"
#include "testtls.h"

namespace nodra::bench {

namespace {

using namespace std::chrono_literals;

// What both processes share. HAProxy writes no log line without a `log`
// target, so there is none; maxconn is far above what the benchmark opens
// (it needs about two descriptors per connection, within the limit
// relay-bench raises for itself and its children); the timeouts outlast a
// 1 GB round and the idle connections of a setup round. With no session
// cache and no reuse, every connection is a full handshake, as every data
// connection of the relay is.
std::string common(int threads) {
  return fmt::format(R"(global
  nbthread {}
  maxconn 5000
  tune.ssl.cachesize 0
defaults
  mode tcp
  maxconn 5000
  timeout connect 5s
  timeout client 1h
  timeout server 1h
)",
                     threads);
}

// The relay's job: wait for the ClientHello, route on its SNI, and open a
// fresh mutual TLS 1.3 connection per client connection (no-ssl-reuse).
std::string frontConfig(int threads, int port, const std::string& sni, int terminatorPort,
                        const std::string& pem, const std::string& trusted) {
  return common(threads) + fmt::format(R"(frontend outside
  bind 127.0.0.1:{}
  tcp-request inspect-delay 5s
  tcp-request content accept if {{ req.ssl_hello_type 1 }}
  use_backend nodra if {{ req.ssl_sni -i {} }}
backend nodra
  server terminator 127.0.0.1:{} ssl crt {} ca-file {} verify required no-ssl-reuse ssl-min-ver TLSv1.3
)",
                                       port, sni, terminatorPort, pem, trusted);
}

// nodra-peer's job: end the mutual TLS connection and carry its bytes to
// the backend. One thread, as nodra-peer has one I/O thread.
std::string terminatorConfig(int port, int backendPort, const std::string& pem,
                             const std::string& trusted) {
  return common(1) + fmt::format(R"(listen terminator
  bind 127.0.0.1:{} ssl crt {} ca-file {} verify required ssl-min-ver TLSv1.3 no-tls-tickets
  server backend 127.0.0.1:{}
)",
                                 port, pem, trusted, backendPort);
}

// HAProxy 2.6 has no setting for the number of TLS 1.3 session tickets:
// even with no-tls-tickets and no cache it sends two stateful ones after
// every handshake, which the front would then have to take in. The relay
// sends none, so OpenSSL's own configuration turns them off.
const char* kOpenSSLConf =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\n"
    "ssl_conf = ssl_sect\n"
    "[ssl_sect]\n"
    "system_default = system_default_sect\n"
    "[system_default_sect]\n"
    "NumTickets = 0\n";

// One side's files: its crt file as HAProxy reads it (the certificate,
// then its key), and its certificate alone, which the other side trusts.
struct Identity {
  std::string pem, cert;
};
Identity writeIdentity(const test::TempDir& dir, const std::string& name) {
  test::KeyCert kc = test::selfSigned();
  Identity id{dir.file("haproxy-" + name + ".pem"), dir.file("haproxy-" + name + "-cert.pem")};
  test::writeFile(id.pem, kc.certPem + kc.keyPem);
  test::writeFile(id.cert, kc.certPem);
  return id;
}

// True once something listens on port; false when pid ended first or
// timeout passed (*pid is -1 once it has been reaped).
bool waitListening(int* pid, int port, std::chrono::seconds timeout) {
  for (auto until = Clock::now() + timeout; Clock::now() < until;) {
    if (::waitpid(*pid, nullptr, WNOHANG) == *pid) {
      *pid = -1;
      return false;
    }
    int fd = test::connectLocal(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void stop(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::string findHAProxy() {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::istringstream in(dirs);
  for (std::string d; std::getline(in, d, ':');) {
    if (d.empty()) continue;
    std::string path = d + "/haproxy";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

HAProxyHop::HAProxyHop(std::string program, const test::TempDir& dir, const std::string& sni,
                       int backendPort, int threads)
    : program_(std::move(program)), dir_(dir) {
  // Each side trusts exactly the other's self-signed certificate, as the
  // relay knows a nodra by its key alone: the front's check of the
  // terminator then costs what the relay's check of nodra-peer costs (the
  // CertificateVerify, no chain to verify).
  Identity front = writeIdentity(dir, "front");
  Identity terminator = writeIdentity(dir, "terminator");
  opensslConf_ = dir.file("haproxy-openssl.cnf");
  test::writeFile(opensslConf_, kOpenSSLConf);

  frontPort = test::freePort();
  terminatorPort = test::freePort();
  frontConfig_ = dir.file("haproxy-front.cfg");
  test::writeFile(frontConfig_,
                  frontConfig(threads, frontPort, sni, terminatorPort, front.pem, terminator.cert));
  terminatorConfig_ = dir.file("haproxy-terminator.cfg");
  test::writeFile(terminatorConfig_,
                  terminatorConfig(terminatorPort, backendPort, terminator.pem, front.cert));
}

HAProxyHop::~HAProxyHop() {
  stop(frontPid);
  stop(terminatorPid);
  for (int fd : {frontOut_, terminatorOut_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool HAProxyHop::start(std::chrono::seconds timeout) {
  return run("terminator", terminatorConfig_, terminatorPort, &terminatorPid, &terminatorOut_,
             timeout) &&
         run("front", frontConfig_, frontPort, &frontPid, &frontOut_, timeout);
}

bool HAProxyHop::run(const char* name, const std::string& config, int port, int* pid, int* out,
                     std::chrono::seconds timeout) {
  SpawnOptions opt;
  opt.errPath = dir_.file(std::string("haproxy-") + name + ".err");
  opt.env = {{"OPENSSL_CONF", opensslConf_}};
  // -db: in the foreground, one process (no master), so its pid is the one
  // whose CPU we read.
  *pid = spawn(program_, {"-f", config, "-db"}, out, opt);
  if (*pid > 0 && waitListening(pid, port, timeout)) return true;
  std::fprintf(stderr, "haproxy %s did not start listening on %d:\n%s\n", name, port,
               test::readFile(opt.errPath).c_str());
  return false;
}

}  // namespace nodra::bench
