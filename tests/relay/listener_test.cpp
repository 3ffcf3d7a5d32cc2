// The listener: what the peek accepts and refuses (and that it never
// answers), the nodra handshake's gate, the line limit, and accepting through
// a shortage of file descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <thread>

#include "relay/conn.h"
#include "testtls.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

TEST(Listener, InvalidClientHellosGetNothingBack) {
  TestRelay relay([](relay::Server& s) { s.Greeting = 1s; });
  std::string hello = makeClientHello("app.test");
  struct Case {
    std::string name;
    std::string bytes;
    bool endWrites;
  } cases[] = {
      {"plain text", "GET / HTTP/1.1\r\nHost: relay.test\r\n\r\n", false},
      {"truncated record", hello.substr(0, hello.size() / 2), true},
      // Taken for the relay's own name if the dot were dropped: the server
      // would then answer with its ServerHello.
      {"server name ending in a dot", makeClientHello("relay.test."), false},
      {"no server name", makeClientHello(""), false},
      {"silence", "", false},
  };
  for (const auto& c : cases) {
    int fd = connectLocal(relay.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.bytes);
    if (c.endWrites) ::shutdown(fd, SHUT_WR);
    std::string got;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closesSilently(fd, 8s, &got)) << c.name << ": got " << got.size() << " bytes";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << c.name;
    ::close(fd);
  }
}

TEST(Listener, NodraHandshakeNeedsAlpnAndCertificate) {
  TestRelay relay;
  KeyCert id = selfSigned();

  // The relay's name in capitals still names the relay.
  ClientOptions upper = nodraOptions(id);
  upper.sni = "RELAY.TEST";
  upper.caPem = relay.ca().certPem();
  Client good(relay.port(), upper);
  ASSERT_TRUE(good.ok()) << good.error();
  good.send("{\"op\":\"fly\"}\n");
  EXPECT_EQ(good.readLine().value_or(""), "{\"problem\":\"not a thing this relay does\"}\n");
  EXPECT_TRUE(good.waitClosed());

  ClientOptions noAlpn = nodraOptions(id);
  noAlpn.alpn.clear();
  Client quiet(relay.port(), noAlpn);
  ASSERT_TRUE(quiet.ok());
  quiet.send("{\"op\":\"fly\"}\n");
  EXPECT_EQ(quiet.readLine(5s), std::nullopt);
  EXPECT_TRUE(quiet.waitClosed(1s));

  ClientOptions otherAlpn = nodraOptions(id);
  otherAlpn.alpn = {"h2", "http/1.1"};
  Client refused(relay.port(), otherAlpn);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "tlsv1 alert no application protocol");

  ClientOptions anonymous = nodraOptions(id);
  anonymous.identity = nullptr;
  Client nobody(relay.port(), anonymous);
  if (nobody.ok()) {  // TLS 1.3: the client learns of it after its Finished
    nobody.send("{\"op\":\"nodras\"}\n");
    EXPECT_EQ(nobody.readLine(5s), std::nullopt);
  }
}

TEST(Listener, HelloLines) {
  TestRelay relay;
  KeyCert id = selfSigned();
  auto padded = [](size_t total) {
    std::string head = "{\"op\":\"fly\",\"name\":\"";
    std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string line;
    std::string reply;  // "" for no reply at all
  } cases[] = {
      {padded(4096), "{\"problem\":\"not a thing this relay does\"}\n"},
      {padded(4097), ""},
      {"{\"OP\":\"nodras\"}\r\n", "{\"problem\":\"this nodra has not joined this relay\"}\n"},
      {"{\"op\":\"JOIN\",\"code\":\"x\"}\n", "{\"problem\":\"not a thing this relay does\"}\n"},
      {"{\"op\":\"join\"} {}\n", ""},
      {"{\"op\":7}\n", ""},
  };
  for (const auto& c : cases) {
    Client cl(relay.port(), nodraOptions(id));
    ASSERT_TRUE(cl.ok());
    cl.send(c.line);
    if (c.reply.empty()) {
      EXPECT_EQ(cl.readLine(5s), std::nullopt) << c.line.substr(0, 40);
    } else {
      EXPECT_EQ(cl.readLine().value_or(""), c.reply) << c.line.substr(0, 40);
    }
    EXPECT_TRUE(cl.waitClosed());
  }
}

namespace {

std::string u16(size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }

// Handshake records of at most `each` bytes carrying the start of a
// ClientHello that declares `declared` bytes.
std::string tinyRecords(size_t declared, size_t each, size_t total) {
  std::string message{1, static_cast<char>(declared >> 16), static_cast<char>(declared >> 8),
                      static_cast<char>(declared & 0xff)};
  message.resize(total, 'x');
  std::string out;
  for (size_t i = 0; i < message.size(); i += each) {
    std::string part = message.substr(i, each);
    out += std::string{22, 3, 1} + u16(part.size()) + part;
  }
  return out;
}

// A nodra's handshake and one op answered: the relay's loop is free.
bool relayAnswers(TestRelay& relay, const KeyCert& id) {
  Client cl(relay.port(), nodraOptions(id));
  if (!cl.ok()) return false;
  cl.send("{\"op\":\"fly\"}\n");
  return cl.readLine(5s).value_or("") == "{\"problem\":\"not a thing this relay does\"}\n";
}

}  // namespace

// Whatever one client sends in its greeting, or however slowly, it is held
// to the deadline and to a bounded amount of work, and the relay's one loop
// goes on serving others meanwhile.
TEST(Listener, GreetingsCannotHoldTheRelay) {
  TestRelay relay([](relay::Server& s) {
    s.Greeting = 2s;
    s.Threads = 1;
  });
  KeyCert id = selfSigned();
  size_t before = relay::Conn::greetingBytes();

  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"the longest ClientHello OpenSSL reads, declared in records of 1 to 5 bytes",
       tinyRecords(131396, 3, 300)},
      {"a ClientHello in more records than any client uses", tinyRecords(2000, 1, 60)},
      {"a ClientHello declared longer than a record's worth", tinyRecords(20000, 16384, 16384)},
  };
  for (const auto& c : cases) {
    int fd = connectLocal(relay.port());
    sendAll(fd, c.bytes);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closesSilently(fd, 8s)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.name << ": not refused at once";
    ::close(fd);
  }

  // A client that never stops trickling a valid beginning is closed at the
  // deadline all the same; two of 16 KB that wait hold no more than their
  // bytes.
  int slow = connectLocal(relay.port());
  std::vector<int> idle;
  for (int i = 0; i < 2; i++) {
    idle.push_back(connectLocal(relay.port()));
    sendAll(idle.back(), tinyRecords(16380, 16000, 16300));
  }
  std::atomic<bool> closed{false};
  std::thread trickle([&] {
    std::string bytes = tinyRecords(16000, 16000, 16000);
    for (size_t i = 0; i < bytes.size() && !closed; i++) {
      if (::send(slow, bytes.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(relayAnswers(relay, id));
  EXPECT_LT(relay::Conn::greetingBytes() - before, 3 * 24 * 1024u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closesSilently(slow, 8s));
  closed = true;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  trickle.join();
  for (int fd : idle) {
    EXPECT_TRUE(closesSilently(fd, 8s));
    ::close(fd);
  }
  ::close(slow);
  EXPECT_TRUE(relayAnswers(relay, id));
}

// A nodra that sends part of its hello line and then nothing waits for its
// socket, not in a loop: the relay's one loop serves the next nodra at once,
// and the silent ones end at the deadline.
TEST(Listener, HalfAHelloLineHoldsNothing) {
  TestRelay relay([](relay::Server& s) {
    s.Greeting = 2s;
    s.Threads = 1;
  });
  KeyCert id = selfSigned();
  std::vector<std::unique_ptr<Client>> halves;
  for (int i = 0; i < 2; i++) {
    halves.push_back(std::make_unique<Client>(relay.port(), nodraOptions(id)));
    ASSERT_TRUE(halves.back()->ok());
    halves.back()->send("{\"op\":\"nod");
  }
  EXPECT_TRUE(relayAnswers(relay, id));
  for (auto& h : halves) EXPECT_TRUE(h->waitClosed(6s));
}

// Runs only as the child of the next test, in a process of its own with few
// descriptors.
TEST(Listener, DescriptorShortageChild) {
  if (std::getenv("NODRA_NOFILE_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
  struct rlimit lim {48, 96};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  TempDir dir;
  Logger logger(2);
  relay::Server server;
  server.Name = "relay.test";
  server.Store.Dir = dir.path();
  server.Logger = &logger;
  server.Greeting = 60s;
  server.Threads = 1;
  int port = 0;
  int fd = listenLocal(&port);
  std::thread serving([&] {
    auto r = server.Serve(fd);
    logger.log("Serve returned: {}", r ? "nothing" : r.error().message());
  });
  std::this_thread::sleep_for(300ms);
  getrlimit(RLIMIT_NOFILE, &lim);
  logger.log("port {} limit {}", port, lim.rlim_cur);
  serving.join();
}

TEST(Listener, AcceptingOutlastsDescriptorShortage) {
  ::setenv("NODRA_NOFILE_CHILD", "1", 1);
  Child child("/proc/self/exe", {"--gtest_filter=Listener.DescriptorShortageChild"});
  ::unsetenv("NODRA_NOFILE_CHILD");
  ASSERT_TRUE(child.waitErr(" limit 96")) << child.err();  // the soft limit was raised
  int port = 0;
  sscanf(child.err().substr(child.err().find("port ")).c_str(), "port %d", &port);
  ASSERT_GT(port, 0);

  std::vector<int> fds;
  for (int i = 0; i < 150; i++) fds.push_back(connectLocal(port));
  ASSERT_TRUE(child.waitErr("WARNING: cannot accept connections: too many open files"))
      << child.err();
  std::this_thread::sleep_for(3s);
  std::string err = child.err();
  size_t warnings = 0;
  for (size_t at = 0; (at = err.find("WARNING: ", at)) != std::string::npos; at++) warnings++;
  EXPECT_LE(warnings, 5u) << err;  // at most one a second
  EXPECT_EQ(err.find("Serve returned"), std::string::npos) << err;

  for (int fd : fds) ::close(fd);
  // Served again: a connection that sends no ClientHello is read and closed.
  int fd = connectLocal(port);
  sendAll(fd, "not TLS\r\n\r\n");
  EXPECT_TRUE(closesSilently(fd, 10s));
  ::close(fd);
  EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), 0) << "the relay ended: " << child.err();
}

}  // namespace
}  // namespace nodra::test
