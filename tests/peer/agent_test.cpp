// nodra-peer run as an agent, from a configuration file, against a real
// relay server on loopback: the agent comes back by itself, having tried
// every address, after the relay restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "relay/certificate.h"
#include "relay/server.h"
#include "testtls.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

// "HOST:PORT" of a socket address, an IPv6 host in brackets.
std::string addressText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN];
  if (sa.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

sockaddr_storage socketAddress(const std::string& host, int port) {
  sockaddr_storage sa{};
  if (host.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(sa);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(sa);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  }
  return sa;
}

// The relay server (relay.test, a certificate from ca) listening on
// host:port (port 0: one the system picks) with its state in stateDir, so
// that a second one on the same port and directory is the first restarted.
class LoopbackRelay {
 public:
  LoopbackRelay(const TestCA& ca, const std::string& stateDir, const std::string& host,
                int port = 0)
      : host_(host) {
    KeyCert kc = ca.issue("relay.test");
    auto cert = relay::TlsCertificate::FromPEM(kc.certPem, kc.keyPem);
    if (!cert) throw std::runtime_error(cert.error().message());
    relay::CertificateRef ref = *cert;
    server_.Name = "relay.test";
    server_.Certificate = [ref](std::string_view) -> Result<relay::CertificateRef> { return ref; };
    server_.Store.Dir = stateDir;
    ::mkdir(stateDir.c_str(), 0700);
    server_.Threads = 2;

    sockaddr_storage sa = socketAddress(host, port);
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("cannot listen on " + host + ": " + std::strerror(errno));
    }
    address_ = addressText(sa);
    port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    serving_ = std::thread([this, fd] { (void)server_.Serve(fd); });
  }
  ~LoopbackRelay() {
    server_.Close();
    serving_.join();
  }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  std::string code() { return server_.Store.NewCode("").value(); }

 private:
  std::string host_, address_;
  int port_ = 0;
  relay::Server server_;
  std::thread serving_;
};

// The waits the agent announced ("Connecting again in 1.3 s."), in order.
std::vector<double> waitsIn(const std::string& err) {
  static const std::regex kWait("Connecting again in ([0-9]+\\.[0-9]) s\\.");
  std::vector<double> waits;
  for (std::sregex_iterator it(err.begin(), err.end(), kWait), end; it != end; ++it) {
    waits.push_back(std::stod((*it)[1]));
  }
  return waits;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(Agent, ComesBackAfterTheRelayRestarts) {
  TestCA ca;
  TempDir work;
  writeFile(work.file("ca.pem"), ca.certPem());
  auto relay = std::make_unique<LoopbackRelay>(ca, work.file("state"), "127.0.0.1");
  const int port = relay->port();
  const std::string refused = "127.0.0.1:" + std::to_string(freePort());
  const std::string backend = "127.0.0.1:" + std::to_string(freePort());  // never asked for
  std::string conf = writeConfig(work, {
                                           "dir = " + work.file("app"),
                                           "relay = " + refused + ", " + relay->address(),
                                           "relay_name = relay.test",
                                           "ca = " + work.file("ca.pem"),
                                           "name = app.test",
                                           "backend = " + backend,
                                       });
  ASSERT_EQ(runProgram(peerBinary(), {"--config", conf, "join", relay->code()}).status, 0);
  Child app(peerBinary(), {"--config", conf, "run"});
  const std::string connected = "Connected to the relay as app.test; not reachable from outside.";
  ASSERT_TRUE(app.waitErr(connected)) << app.err();

  relay.reset();
  // Each attempt tries both addresses before the wait that follows it.
  const std::string bothRefused = "none of the relay's addresses answered: " + refused +
                                  ": Connection refused; 127.0.0.1:" + std::to_string(port) +
                                  ": Connection refused\nConnecting again in ";
  for (auto until = std::chrono::steady_clock::now() + 20s;
       count(app.err(), bothRefused) < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(count(app.err(), bothRefused), 2u) << app.err();
  relay = std::make_unique<LoopbackRelay>(ca, work.file("state"), "127.0.0.1", port);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       count(app.err(), connected) < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  std::string err = app.err();
  EXPECT_EQ(count(err, connected), 2u) << err;
  EXPECT_NE(err.find("The control session ended: "), std::string::npos) << err;

  // Each wait lies under a ceiling that doubles from 1 s.
  auto waits = waitsIn(err);
  ASSERT_GE(waits.size(), 3u) << err;
  double ceiling = 1;
  for (double w : waits) {
    EXPECT_LE(w, ceiling) << err;
    ceiling *= 2;
  }
}

TEST(Agent, SaysWhatIsWrong) {
  TempDir work;
  writeFile(work.file("not-a-ca.pem"), "nothing here\n");
  struct Case {
    std::string conf;  // "" for none
    std::vector<std::string> words;
    int status;
    std::string err;  // PATH stands for the configuration file
  } cases[] = {
      {"name = app.test\noutside = maybe\n",
       {"run"},
       2,
       "nodra-peer: PATH:2: outside is yes or no, not \"maybe\".\n"
       "Run nodra-peer --help for the commands and options.\n"},
      {"dir = " + work.file("app") + "\nrelay = 127.0.0.1:9\nca = " + work.file("not-a-ca.pem") +
           "\n",
       {"nodras"},
       1,
       "nodra-peer: the CA file " + work.file("not-a-ca.pem") +
           " (from PATH:3) cannot be used: it holds no PEM certificate.\n"},
      {"",
       {"--dir", work.file("app"), "--ca", work.file("none.pem"), "nodras"},
       1,
       "nodra-peer: the CA file " + work.file("none.pem") +
           " (from --ca) cannot be used: no such file or directory.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    std::string path = work.file("peer.conf");
    if (!c.conf.empty()) {
      writeFile(path, c.conf);
      words = {"--config", path};
    }
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = runProgram(peerBinary(), words);
    std::string want = std::regex_replace(c.err, std::regex("PATH"), path);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, want);
  }

  auto help = runProgram(peerBinary(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--config FILE"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace nodra::test
