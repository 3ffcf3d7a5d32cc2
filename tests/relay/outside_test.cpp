// Outside clients: end to end through the real nodra program, the ClientHello
// handed on byte for byte, admission, the waits, and nodras dialling nodras.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>

#include "testtls.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

TEST(Outside, ClientReachesTheNodrasOwnTlsServer) {
  TestRelay relay;
  EchoBackend backend(relay.ca().issue("app.test"));
  TempDir home;
  auto joined = runProgram(peerBinary(), peerArgs(relay, home.path(), {"join", relay.code(), "app.test"}));
  ASSERT_EQ(joined.status, 0) << joined.err;
  Child nodra(peerBinary(),
              peerArgs(relay, home.path(), {"run", "app.test", backend.address(), "--outside"}));
  ASSERT_TRUE(nodra.waitErr("Connected to the relay as app.test; reachable from outside."))
      << nodra.err();

  ClientOptions o;
  o.sni = "app.test";
  o.alpn.clear();
  o.caPem = relay.ca().certPem();  // verifies app.test, whose key only the backend has
  {
    Client c(relay.port(), o);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.readLine().value_or(""), "hello from app.test\n");
    c.send("ping\n");
    EXPECT_EQ(c.readLine().value_or(""), "echo: ping\n");
    c.send(std::string(100000, 'z') + "\n");
    EXPECT_EQ(c.readLine().value_or("").size(), 100007u);
    c.send("bye\n");  // the backend closes; the relay closes the client
    EXPECT_TRUE(c.waitClosed());
  }
  // The backend sees the first connection end a moment after the client.
  for (int i = 0; i < 100 && backend.ended() == 0; i++) std::this_thread::sleep_for(50ms);
  int before = backend.ended();
  ASSERT_EQ(before, 1);
  {
    Client c(relay.port(), o);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.readLine().value_or(""), "hello from app.test\n");
  }  // the client closes; the backend's connection ends too
  for (int i = 0; i < 100 && backend.ended() == before; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backend.ended(), before + 1);
}

// nodra-peer takes a relay certificate it has verified once as verified
// again, but only that certificate: one that another CA signed is refused on
// the next data connection, and the outside client gets nothing.
TEST(Outside, NodraPeerVerifiesEachNewRelayCertificate) {
  TestCA other;
  std::atomic<bool> swapped{false};
  std::optional<relay::CertificateRef> impostor;
  TestRelay relay([&](relay::Server& s) {
    s.Answer = 2s;
    s.Certificate = [original = s.Certificate, &swapped, &impostor](std::string_view name) {
      return swapped ? Result<relay::CertificateRef>(*impostor) : original(name);
    };
  });
  KeyCert forged = other.issue("relay.test");
  auto made = relay::TlsCertificate::FromPEM(forged.certPem, forged.keyPem);
  ASSERT_TRUE(made);
  impostor = *made;

  EchoBackend backend(relay.ca().issue("app.test"));
  TempDir home;
  ASSERT_EQ(runProgram(peerBinary(), peerArgs(relay, home.path(), {"join", relay.code(), "app.test"})).status, 0);
  Child nodra(peerBinary(),
              peerArgs(relay, home.path(), {"run", "app.test", backend.address(), "--outside"}));
  ASSERT_TRUE(nodra.waitErr("reachable from outside.")) << nodra.err();
  ClientOptions o;
  o.sni = "app.test";
  o.alpn.clear();
  o.caPem = relay.ca().certPem();
  auto reaches = [&] {
    Client c(relay.port(), o);
    return c.ok() && c.readLine().value_or("") == "hello from app.test\n";
  };
  EXPECT_TRUE(reaches());
  EXPECT_TRUE(reaches());
  swapped = true;
  EXPECT_FALSE(reaches());
  EXPECT_TRUE(nodra.waitErr("the TLS handshake with the relay failed")) << nodra.err();
  swapped = false;
  EXPECT_TRUE(reaches());
}

// Members of a set serve one name: nodra-peer tries the relay's addresses in
// order, passing one that refuses the connection or fails the handshake (a
// relay whose certificate it does not trust), for every connection it opens.
TEST(Outside, NodraPeerTriesEachAddressOfTheRelay) {
  TestRelay relay;
  TestRelay stranger;
  const std::string refused = "127.0.0.1:" + std::to_string(freePort());
  const std::string untrusted = "127.0.0.1:" + std::to_string(stranger.port());
  const std::string real = "127.0.0.1:" + std::to_string(relay.port());
  auto args = [&](const TempDir& dir, const std::string& relays, std::vector<std::string> rest) {
    auto a = peerArgs(relay, dir.path(), std::move(rest));
    *(std::find(a.begin(), a.end(), "--relay") + 1) = relays;
    return a;
  };

  struct Case {
    std::string name, relays;
    std::string err;  // what its standard error holds
    int status;
  };
  const Case joins[] = {
      {"one.test", refused + "," + real, "Joined the relay as one.test.", 0},
      {"two.test", refused + "," + untrusted + "," + real, "Joined the relay as two.test.", 0},
      {"none.test", refused + "," + untrusted,
       "none of the relay's addresses answered: " + refused + ": Connection refused; " + untrusted +
           ": the TLS handshake failed: ",
       1},
      {"lone.test", refused, "the relay at " + refused + " cannot be reached: Connection refused\n",
       1},
  };
  for (const Case& c : joins) {
    SCOPED_TRACE(c.relays);
    TempDir home;
    auto joined = runProgram(peerBinary(), args(home, c.relays, {"join", relay.code(), c.name}));
    EXPECT_EQ(joined.status, c.status);
    EXPECT_NE(joined.err.find(c.err), std::string::npos) << joined.err;
  }

  // The session, the data connection of an outside client and a dial all
  // get past the two that do not answer.
  const std::string relays = refused + "," + untrusted + "," + real;
  EchoBackend backend(relay.ca().issue("app.test"));
  TempDir home, caller;
  ASSERT_EQ(runProgram(peerBinary(), args(home, real, {"join", relay.code(), "app.test"})).status,
            0);
  ASSERT_EQ(
      runProgram(peerBinary(), args(caller, real, {"join", relay.code(), "caller.test"})).status,
      0);
  Child nodra(peerBinary(),
              args(home, relays, {"run", "app.test", backend.address(), "--outside"}));
  ASSERT_TRUE(nodra.waitErr("Connected to the relay as app.test; reachable from outside."))
      << nodra.err();
  ClientOptions o;
  o.sni = "app.test";
  o.alpn.clear();
  o.caPem = relay.ca().certPem();
  {
    Client c(relay.port(), o);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.readLine().value_or(""), "hello from app.test\n");
  }
  Child dial(peerBinary(), args(caller, relays, {"dial", "app.test"}));
  EXPECT_TRUE(dial.waitErr("Connected to app.test.")) << dial.err();
  EXPECT_EQ(nodra.err().find("failed"), std::string::npos) << nodra.err();
}

TEST(Outside, NodraReadsTheClientHelloByteForByte) {
  TestRelay relay;
  TestNodra app(relay, "app.test");
  app.join();
  ASSERT_EQ(app.control(true), "{\"ok\":true,\"name\":\"app.test\"}\n");

  // Two TLS records, sent a few bytes at a time, and bytes after them.
  std::string hello = splitRecord(makeClientHello("App.Test"), 100) + "early bytes";
  int fd = connectLocal(relay.port());
  for (size_t i = 0; i < hello.size(); i += 7) {
    sendAll(fd, std::string_view(hello).substr(i, 7));
    if (i < 70) std::this_thread::sleep_for(5ms);
  }

  std::string open = app.nextOpen();
  ASSERT_NE(open, "");
  EXPECT_EQ(field(open, "kind"), "outside");
  EXPECT_EQ(field(open, "from"), "127.0.0.1:" + std::to_string(localPort(fd)));
  std::string token = field(open, "open");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Many records' worth right behind the hello line: the relay reads the
  // line, and the rest arrives through the splice whole and in order.
  std::string early = "first from the nodra" + std::string(60'000, 'n') + "end";
  auto data = app.answer(token, early);
  ASSERT_TRUE(data->ok());
  EXPECT_EQ(data->readN(hello.size()), hello);
  // The bytes the nodra sent after its hello line are the first the client sees.
  std::string got;
  while (got.size() < early.size()) {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got == early) << got.size() << " bytes";
  sendAll(fd, "more");
  EXPECT_EQ(data->readN(4), "more");

  // The nodra changes its keys and asks the relay to change its own: both
  // directions go on.
  ASSERT_EQ(SSL_key_update(data->ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  data->send("after the update");
  got.clear();
  while (got.size() < 16) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "after the update");
  sendAll(fd, "and back");
  EXPECT_EQ(data->readN(8), "and back");

  // The nodra closes: so is the client.
  data.reset();
  EXPECT_EQ(readUntilClose(fd, 5s), "");
  ::close(fd);
}

// The relay places each connection on one of its event loops (two here) by
// how many each holds, so silent connections held open beforehand make the
// outside connection and the data connection that answers it land on the
// same loop or on different ones; the splice works either way.
TEST(Outside, SplicedWhereverTheConnectionsLand) {
  std::string hello = makeClientHello("app.test");
  for (int held = 0; held <= 6; held++) {
    SCOPED_TRACE(held);
    TestRelay relay;
    TestNodra app(relay, "app.test");
    app.join();
    ASSERT_EQ(app.control(true), "{\"ok\":true,\"name\":\"app.test\"}\n");
    std::vector<int> silent;
    for (int i = 0; i < held; i++) silent.push_back(connectLocal(relay.port()));
    int fd = connectLocal(relay.port());
    sendAll(fd, hello);
    std::string token = field(app.nextOpen(), "open");
    ASSERT_NE(token, "");
    auto data = app.answer(token, "from the nodra");
    ASSERT_TRUE(data->ok());
    EXPECT_EQ(data->readN(hello.size()), hello);
    std::string big(300000, 'c');
    sendAll(fd, big);
    EXPECT_EQ(data->readN(big.size()), big);
    EXPECT_EQ(readN(fd, 14), "from the nodra");
    ::close(fd);
    EXPECT_TRUE(data->waitClosed());
    for (int s : silent) ::close(s);
  }
}

TEST(Outside, WhoIsAdmitted) {
  std::mutex clockMu;
  Time clock = Time::now();
  auto advance = [&](int64_t s) {
    std::lock_guard lock(clockMu);
    clock = clock.addSeconds(s);
  };
  TestRelay relay([&](relay::Server& s) {
    s.PerAddress = 1000;
    s.Now = [&] {
      std::lock_guard lock(clockMu);
      return clock;
    };
  });
  TestNodra app(relay, "app.test"), inner(relay, "inner.test"), other(relay, "other.test");
  app.join();
  inner.join();
  other.join();
  ASSERT_NE(app.control(true), "");
  ASSERT_NE(inner.control(false), "");
  ASSERT_NE(other.control(true), "");
  std::vector<int> waiting;
  // Admitted when an Open reaches the nodra; refused ones are closed unheard.
  auto attempt = [&](const std::string& name, TestNodra& n) {
    int fd = connectLocal(relay.port());
    sendAll(fd, makeClientHello(name));
    waiting.push_back(fd);
    return n.nextOpen(1500ms) != "";
  };
  auto refused = [&](const std::string& name, TestNodra& n) {
    int fd = connectLocal(relay.port());
    sendAll(fd, makeClientHello(name));
    bool silent = closesSilently(fd, 3s);
    ::close(fd);
    return silent && n.nextOpen(300ms) == "";
  };

  EXPECT_TRUE(refused("inner.test", inner));   // did not ask for outside
  EXPECT_TRUE(refused("nobody.test", inner));  // not connected

  // A block two days ahead ends after 24 hours; it holds for its nodra only.
  app.say("{\"block\":\"::ffff:127.0.0.1\",\"until\":" +
          std::to_string(Time::now().unixSeconds() + 2 * 86400) + "}\n");
  EXPECT_TRUE(relay.waitLog("app.test: 127.0.0.1 blocked until "));
  EXPECT_TRUE(refused("app.test", app));
  EXPECT_TRUE(attempt("other.test", other));
  advance(24 * 3600 - 60);
  EXPECT_TRUE(refused("app.test", app));
  advance(61);
  EXPECT_TRUE(attempt("app.test", app));

  // Block and unblock in one line leave no block; a block without an end
  // has ended already.
  app.say("{\"block\":\"127.0.0.1\",\"until\":" + std::to_string(Time::now().unixSeconds() + 600) +
          ",\"unblock\":\"127.0.0.1\"}\n");
  EXPECT_TRUE(relay.waitLog("app.test: 127.0.0.1 unblocked"));
  EXPECT_TRUE(attempt("app.test", app));
  app.say("{\"block\":\"127.0.0.1\"}\n");
  EXPECT_TRUE(attempt("app.test", app));
  // Nor does one that ended before time began, however long before.
  app.say("{\"block\":\"127.0.0.1\",\"until\":-9223372036854775808}\n");
  EXPECT_TRUE(attempt("app.test", app));

  // 120 a minute per address, counted across nodras, refusals included.
  advance(61);
  for (int i = 0; i < 120; i++) ASSERT_TRUE(attempt(i % 2 ? "app.test" : "other.test", i % 2 ? app : other)) << i;
  EXPECT_TRUE(refused("app.test", app));
  advance(59);
  EXPECT_TRUE(refused("other.test", other));
  advance(1);
  EXPECT_TRUE(attempt("app.test", app));
  for (int fd : waiting) ::close(fd);
}

TEST(Outside, SixteenWaitPerAddress) {
  TestRelay relay;
  TestNodra app(relay, "app.test");
  app.join();
  ASSERT_NE(app.control(true), "");
  std::vector<int> fds;
  std::vector<std::string> tokens;
  for (int i = 0; i < 16; i++) {
    fds.push_back(connectLocal(relay.port()));
    sendAll(fds.back(), makeClientHello("app.test"));
    std::string open = app.nextOpen();
    ASSERT_NE(open, "") << i;
    tokens.push_back(field(open, "open"));
  }
  int extra = connectLocal(relay.port());
  sendAll(extra, makeClientHello("app.test"));
  EXPECT_TRUE(closesSilently(extra, 3s));
  ::close(extra);
  EXPECT_EQ(app.nextOpen(300ms), "");

  // A spliced connection no longer waits: room for one more.
  auto data = app.answer(tokens[0]);
  ASSERT_TRUE(data->ok());
  EXPECT_EQ(data->readN(5).size(), 5u);
  int next = connectLocal(relay.port());
  sendAll(next, makeClientHello("app.test"));
  EXPECT_NE(app.nextOpen(), "");
  ::close(next);
  for (int fd : fds) ::close(fd);
}

TEST(Outside, WaitsEnd) {
  TestRelay relay([](relay::Server& s) { s.Answer = 2s; });
  TestNodra app(relay, "app.test"), thief(relay, "thief.test");
  app.join();
  thief.join();
  ASSERT_NE(app.control(true), "");

  // Unanswered: the client is closed when the wait ends, and a late answer
  // is closed too.
  int fd = connectLocal(relay.port());
  sendAll(fd, makeClientHello("app.test"));
  std::string token = field(app.nextOpen(), "open");
  ASSERT_NE(token, "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closesSilently(fd, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  ::close(fd);
  auto late = app.answer(token);
  EXPECT_TRUE(late->waitClosed(3s));

  // Another nodra's answer is closed; the right one is still taken.
  fd = connectLocal(relay.port());
  sendAll(fd, makeClientHello("app.test"));
  token = field(app.nextOpen(), "open");
  auto wrong = thief.answer(token);
  EXPECT_TRUE(wrong->waitClosed(3s));
  auto right = app.answer(token);
  EXPECT_FALSE(right->readN(5, 2s).empty());
  ::close(fd);

  // The session ends while a client waits: the wait ends at once.
  fd = connectLocal(relay.port());
  sendAll(fd, makeClientHello("app.test"));
  ASSERT_NE(app.nextOpen(), "");
  ::shutdown(app.session().fd(), SHUT_RDWR);
  EXPECT_TRUE(closesSilently(fd, 3s));
  ::close(fd);
}

TEST(Outside, NodrasDialNodrasOfTheirGroup) {
  TestRelay relay;
  ASSERT_TRUE(relay.store().AddGroup("lab", ""));
  TestNodra a(relay, "a.test"), b(relay, "b.test"), c(relay, "c.test");
  a.join();
  b.join();
  c.join("lab");
  ASSERT_NE(a.control(false), "");  // dialling ignores outside
  ASSERT_NE(c.control(false), "");

  auto dial = [&](TestNodra& from, const std::string& target) {
    auto cl = std::make_unique<Client>(relay.port(), nodraOptions(from.id()));
    cl->send("{\"op\":\"dial\",\"name\":\"" + target + "\"}\nsent early");
    return cl;
  };
  auto self = dial(a, "a.test");
  EXPECT_EQ(self->readLine().value_or(""), "{\"problem\":\"a.test is not connected to this relay\"}\n");
  auto cross = dial(b, "C.Test");
  EXPECT_EQ(cross->readLine().value_or(""), "{\"problem\":\"c.test is not connected to this relay\"}\n");

  auto call = dial(b, "a.test");
  std::string open = a.nextOpen();
  EXPECT_EQ(field(open, "kind"), "site");
  EXPECT_EQ(field(open, "from"), "b.test");
  auto data = a.answer(field(open, "open"), "welcome");
  EXPECT_EQ(call->readLine().value_or(""), "{\"ok\":true,\"name\":\"a.test\"}\n");
  EXPECT_EQ(data->readN(10), "sent early");
  EXPECT_EQ(call->readN(7), "welcome");
  call.reset();
  EXPECT_TRUE(data->waitClosed());

  // Without an answer the dialler learns why.
  auto unanswered = dial(b, "a.test");
  ASSERT_NE(a.nextOpen(), "");
  ::shutdown(a.session().fd(), SHUT_RDWR);
  EXPECT_EQ(unanswered->readLine().value_or(""),
            "{\"problem\":\"a.test: the nodra went\"}\n");
}

}  // namespace
}  // namespace nodra::test
