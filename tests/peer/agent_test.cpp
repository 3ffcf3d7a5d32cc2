// nodra-peer run as an agent, from a configuration file, against a real
// relay server on loopback: the backend learns the outside client's address
// through the PROXY protocol, and the agent comes back by itself, having
// tried every address, after the relay restarts.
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

#include "proxy_v2.h"
#include "relay/certificate.h"
#include "relay/server.h"
#include "testtls.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

// "HOST:PORT" of a socket address, an IPv6 host in brackets.
std::string addressText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN];
  // The family decides which cast applies, since sockaddr_storage is large enough for either form;
  // the IPv6 host goes in brackets so that the last ':' still separates the port, as in
  // [::1]:40123.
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
  // Issues the certificate, binds and listens on the socket itself so the bound address is known
  // before serving, then hands the descriptor to Serve on its own thread.
  LoopbackRelay(const TestCA& ca, const std::string& stateDir, const std::string& host,
                int port = 0)
      : host_(host) {
    KeyCert kc = ca.issue("relay.test");
    auto cert = relay::TlsCertificate::FromPEM(kc.certPem, kc.keyPem);
    if (!cert) throw std::runtime_error(cert.error().message());
    relay::CertificateRef ref = *cert;
    server_.Name = "relay.test";
    // The callback ignores the name it is asked for and returns the one certificate for every
    // connection.
    server_.Certificate = [ref](std::string_view) -> Result<relay::CertificateRef> { return ref; };
    // Creating a directory that already exists makes mkdir fail, and that failure is ignored, so a
    // relay built again on the same stateDir reuses the first one's state.
    server_.Store.Dir = stateDir;
    ::mkdir(stateDir.c_str(), 0700);
    server_.Threads = 2;

    sockaddr_storage sa = socketAddress(host, port);
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a restarted relay bind the same port again while the old connections still
    // linger on it.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("cannot listen on " + host + ": " + std::strerror(errno));
    }
    address_ = addressText(sa);
    // The port is the text after the last colon, which also works for the bracketed form:
    // "[::1]:40123" gives 40123.
    port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    serving_ = std::thread([this, fd] { (void)server_.Serve(fd); });
  }
  ~LoopbackRelay() {
    // Close comes before join so that Serve returns and the serving thread can end.
    server_.Close();
    serving_.join();
  }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // Each call asks the store for a new join code, which the tests hand to the peer's join command.
  std::string code() { return server_.Store.NewCode("").value(); }

 private:
  std::string host_, address_;
  int port_ = 0;
  relay::Server server_;
  std::thread serving_;
};

// A backend that keeps what each connection brought: a PROXY protocol
// header if one leads, then `want` bytes of the client's; it answers
// "seen\n" and closes.
class RecordingBackend {
 public:
  // port_ is declared before lfd_, so its default 0 is set first and listenLocal then writes the
  // chosen port over it; swapping the two fields would let the default wipe that port.
  RecordingBackend() : lfd_(listenLocal(&port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown on the listening socket is what ends a blocked accept; a
        // failed accept or a set stop_ leaves the loop.
        if (fd < 0 || stop_) break;
        std::string got = readWhole(fd);
        // The reply goes only after the whole connection has been read, so a client that sees
        // "seen\n" knows the backend already has its bytes.
        sendAll(fd, "seen\n");
        ::close(fd);
        // The record is added under mu_ because received() reads the vector from the test's
        // thread.
        std::lock_guard lock(mu_);
        received_.push_back(std::move(got));
      }
    });
  }
  ~RecordingBackend() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // want_ is atomic because the test thread sets it while the backend thread reads it in
  // complete(); it must be set before the connection arrives.
  void expect(size_t bytes) { want_ = bytes; }
  // What the nth connection brought; "" until it has come.
  std::string received(size_t n) {
    // Polls every 20 ms for up to 10 s before giving up with "".
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::lock_guard lock(mu_);
      if (received_.size() > n) return received_[n];
    }
    return "";
  }

 private:
  // While the bytes so far match the start of the signature, a PROXY header is assumed: the data
  // is complete only once readProxyV2 finds a whole header and want_ more bytes follow it. For
  // example, a 28-byte IPv4 header before "ping\n" needs 33 bytes. Empty input matches the empty
  // prefix and fails to parse, so it is never complete.
  bool complete(std::string_view got) const {
    static constexpr std::string_view kSig("\r\n\r\n\0\r\nQUIT\n", 12);
    size_t n = std::min(got.size(), kSig.size());
    if (got.substr(0, n) == kSig.substr(0, n)) {
      auto h = readProxyV2(got);
      return h && got.size() >= h->size + want_;
    }
    return got.size() >= want_;
  }
  // Reads until complete() holds, 10 s pass without data, recv fails or the peer closes; whatever
  // has arrived by then is returned.
  std::string readWhole(int fd) const {
    std::string got;
    while (!complete(got)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  int port_ = 0;
  int lfd_;
  std::atomic<size_t> want_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// An outside client of app.test: its ClientHello to the relay at
// host:port, and what comes back until the close. Gives its own address.
std::string outsideClient(const std::string& host, int port, const std::string& hello,
                          std::string* reply) {
  sockaddr_storage sa = socketAddress(host, port);
  // Returns "" without reading anything if the connection cannot be made, and the test asserts on
  // that.
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  sendAll(fd, hello);
  *reply = readUntilClose(fd, 15s);
  ::close(fd);
  return addressText(self);
}

// Each case gets its own directory, relay, backend and agent, so nothing carries over from one
// case to the next.
TEST(Agent, BackendLearnsWhoIsConnecting) {
  TestCA ca;
  struct Case {
    std::string relayHost;
    bool proxy;
  } cases[] = {{"127.0.0.1", true}, {"::1", true}, {"127.0.0.1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relayHost + (c.proxy ? " with the header" : " without it"));
    TempDir work;
    writeFile(work.file("ca.pem"), ca.certPem());
    LoopbackRelay relay(ca, work.file("state"), c.relayHost);
    RecordingBackend backend;
    std::string conf =
        writeConfig(work, {
                              "dir = " + work.file("app"),
                              "relay = " + relay.address(),
                              "relay_name = relay.test",
                              "ca = " + work.file("ca.pem"),
                              "name = app.test",
                              "backend = " + backend.address(),
                              "outside = yes",
                              std::string("proxy_protocol = ") + (c.proxy ? "yes" : "no"),
                          });
    auto joined = runProgram(peerBinary(), {"--config", conf, "join", relay.code()});
    ASSERT_EQ(joined.status, 0) << joined.err;
    Child app(peerBinary(), {"--config", conf, "run"});
    // The agent reports itself reachable from outside because the config says outside = yes.
    ASSERT_TRUE(app.waitErr("Connected to the relay as app.test; reachable from outside."))
        << app.err();

    std::string hello = makeClientHello("app.test"), reply;
    // The backend waits for exactly the hello's bytes after any header.
    backend.expect(hello.size());
    std::string client = outsideClient(relay.host(), relay.port(), hello, &reply);
    ASSERT_NE(client, "");
    EXPECT_EQ(reply, "seen\n");
    std::string got = backend.received(0);
    auto header = readProxyV2(got);
    if (c.proxy) {
      ASSERT_TRUE(header) << "the backend got no header";
      EXPECT_FALSE(header->local);
      // The source must be the address the client saw for itself and the destination the relay's
      // listening address.
      EXPECT_EQ(header->src, client);
      EXPECT_EQ(header->dst, relay.address());
      // With the header removed, what is left must be the hello byte for byte.
      got.erase(0, header->size);
    } else {
      EXPECT_FALSE(header);
    }
    EXPECT_EQ(got, hello);  // the client's bytes follow, untouched

    // A nodra of the group has no address to give: LOCAL.
    TempDir callerDir;
    // The caller is configured through options instead of a file and joins under its own name
    // before it dials.
    std::vector<std::string> caller = {"--dir",         callerDir.path(),   "--relay",
                                       relay.address(), "--relay-name",     "relay.test",
                                       "--ca",          work.file("ca.pem")};
    auto callerJoin = caller;
    callerJoin.insert(callerJoin.end(), {"join", relay.code(), "caller.test"});
    ASSERT_EQ(runProgram(peerBinary(), callerJoin).status, 0);
    // "ping\n" is 5 bytes.
    backend.expect(5);
    caller.insert(caller.end(), {"dial", "app.test"});
    ProcessOptions in;
    in.input = "ping\n";
    auto dialled = runProgram(peerBinary(), caller, in);
    EXPECT_EQ(dialled.out, "seen\n") << "status " << dialled.status << ": " << dialled.err;
    std::string site = backend.received(1);
    auto local = readProxyV2(site);
    // A header comes only when proxy_protocol is on, and a dial from within the group makes it
    // LOCAL, with no addresses.
    EXPECT_EQ(local.has_value(), c.proxy);
    if (local) {
      EXPECT_TRUE(local->local);
      site.erase(0, local->size);
    }
    EXPECT_EQ(site, "ping\n");
    // The agent must log no failure over the whole case.
    EXPECT_EQ(app.err().find("failed"), std::string::npos) << app.err();
  }
}

// The waits the agent announced ("Connecting again in 1.3 s."), in order.
std::vector<double> waitsIn(const std::string& err) {
  // Captures the wait with its one decimal digit, e.g. 1.3 from "Connecting again in 1.3 s.".
  static const std::regex kWait("Connecting again in ([0-9]+\\.[0-9]) s\\.");
  std::vector<double> waits;
  for (std::sregex_iterator it(err.begin(), err.end(), kWait), end; it != end; ++it) {
    waits.push_back(std::stod((*it)[1]));
  }
  return waits;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search restarts one past each match, so overlapping occurrences are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(Agent, ComesBackAfterTheRelayRestarts) {
  TestCA ca;
  TempDir work;
  writeFile(work.file("ca.pem"), ca.certPem());
  auto relay = std::make_unique<LoopbackRelay>(ca, work.file("state"), "127.0.0.1");
  const int port = relay->port();
  // Listed first in the config, so the error text shows it before the relay's own address in every
  // attempt.
  const std::string refused = "127.0.0.1:" + std::to_string(freePort());
  // Never contacted: the agent is not reachable from outside and the test makes no connection
  // through it.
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

  // Destroying the relay closes it and ends the agent's control session; the port now refuses
  // connections too.
  relay.reset();
  // Each attempt tries both addresses before the wait that follows it.
  const std::string bothRefused = "none of the relay's addresses answered: " + refused +
                                  ": Connection refused; 127.0.0.1:" + std::to_string(port) +
                                  ": Connection refused\nConnecting again in ";
  // Waits up to 20 s for two whole failed rounds, each followed by an announced wait.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       count(app.err(), bothRefused) < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(count(app.err(), bothRefused), 2u) << app.err();
  // The same port and state directory make this the first relay restarted, so the agent's earlier
  // join still counts.
  relay = std::make_unique<LoopbackRelay>(ca, work.file("state"), "127.0.0.1", port);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       count(app.err(), connected) < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  std::string err = app.err();
  // Exactly two connections: the first one and the one after the restart.
  EXPECT_EQ(count(err, connected), 2u) << err;
  EXPECT_NE(err.find("The control session ended: "), std::string::npos) << err;

  // Each wait lies under a ceiling that doubles from 1 s.
  auto waits = waitsIn(err);
  // At least three waits are needed for the doubling to be checked past its first steps.
  ASSERT_GE(waits.size(), 3u) << err;
  // Ceilings run 1, 2, 4 s and so on, so the nth wait is checked against 2^(n-1) seconds.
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
    // Every case uses the same path; the case with no configuration writes no file there, and its
    // expected text has no PATH to replace.
    std::string path = work.file("peer.conf");
    if (!c.conf.empty()) {
      writeFile(path, c.conf);
      words = {"--config", path};
    }
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = runProgram(peerBinary(), words);
    // The expected message names the configuration file by its real path.
    std::string want = std::regex_replace(c.err, std::regex("PATH"), path);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, want);
  }

  // --help must succeed, write only to stdout and mention --proxy-protocol.
  auto help = runProgram(peerBinary(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--proxy-protocol"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace nodra::test
