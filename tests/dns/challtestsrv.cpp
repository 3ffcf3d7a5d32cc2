/*
 * Starts pebble-challtestsrv as a child process on two loopback ports chosen by freePort, and
 * drives its DNS answers through JSON posts to its HTTP management server. The constructor picks
 * both ports, forks and execs the server, then polls the management address until it answers at
 * all, killing and reaping the child if it exits early or twenty seconds pass. The destructor
 * sends SIGTERM and waits for the child, so every object that finished constructing leaves no
 * process behind. setTXT, clearTXT and setServfail add the final dot before posting, while
 * txtQuestions asks the request history by the bare name.
 */
#include "challtestsrv.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace nodra::test {
namespace {

// A port that is free for both UDP and TCP on 127.0.0.1 right now.
int freePort() {
  // Binding UDP to port 0 lets the kernel pick a port, getsockname writes it back into addr, and
  // the TCP socket then tries that same port, so a port is returned only when both protocols could
  // bind it; fifty failed tries end in an exception.
  for (int attempt = 0; attempt < 50; attempt++) {
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len);
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int port = ntohs(addr.sin_port);
    // Both sockets are closed before the port is returned, so it is free only at this moment and
    // the child binds it later.
    close(tcp);
    close(udp);
    if (ok) return port;
  }
  throw std::runtime_error("no free loopback port");
}

void post(const std::string& base, const std::string& path, const nlohmann::json& body) {
  httplib::Client client(base);
  auto res = client.Post(path.c_str(), body.dump(), "application/json");
  if (!res || res->status != 200) throw std::runtime_error("challtestsrv " + path + " failed");
}

}  // namespace

ChallTestSrv::ChallTestSrv() {
  dnsPort_ = freePort();
  mgmtPort_ = freePort();
  std::string dns = this->dns(), mgmt = "127.0.0.1:" + std::to_string(mgmtPort_);
  pid_ = fork();
  // In the child, stdin, stdout and stderr all go to /dev/null; if execlp fails the child exits
  // with 127, which the parent's WNOHANG check below catches as an early exit.
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp("pebble-challtestsrv", "pebble-challtestsrv", "-dns01", dns.c_str(), "-management",
           mgmt.c_str(), "-http01", "", "-https01", "", "-tlsalpn01", "", nullptr);
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Client client(management());
    // Unknown paths get 404 once the management server is up.
    if (client.Get("/")) return;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Reached on the deadline or when the child has already exited; the kill and blocking waitpid
  // reap it before the constructor throws.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  throw std::runtime_error("pebble-challtestsrv did not start");
}

ChallTestSrv::~ChallTestSrv() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string ChallTestSrv::dns() const { return "127.0.0.1:" + std::to_string(dnsPort_); }
std::string ChallTestSrv::management() const {
  return "http://127.0.0.1:" + std::to_string(mgmtPort_);
}

void ChallTestSrv::setTXT(const std::string& host, const std::string& value) {
  post(management(), "/set-txt", {{"host", host + "."}, {"value", value}});
}
void ChallTestSrv::clearTXT(const std::string& host) {
  post(management(), "/clear-txt", {{"host", host + "."}});
}
void ChallTestSrv::setServfail(const std::string& host) {
  post(management(), "/set-servfail", {{"host", host + "."}});
}

int ChallTestSrv::txtQuestions(const std::string& host) {
  httplib::Client client(management());
  // The history is kept under the name without the final dot.
  auto res = client.Post("/dns-request-history", nlohmann::json{{"host", host}}.dump(),
                         "application/json");
  if (!res || res->status != 200) throw std::runtime_error("challtestsrv history failed");
  int n = 0;
  // Parsing with exceptions off yields a discarded value on a malformed body, which fails
  // is_array, so such a history counts as zero questions.
  auto history = nlohmann::json::parse(res->body, nullptr, false);
  if (!history.is_array()) return 0;
  for (const auto& q : history) {
    const auto& question = q.value("Question", nlohmann::json::object());
    // Entries without a Question object or a Qtype field read as 0 and are not counted.
    if (question.value("Qtype", 0) == 16) n++;
  }
  return n;
}

}  // namespace nodra::test
