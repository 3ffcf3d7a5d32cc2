// TLS pieces for the relay's tests: a CA made at test time with certificates
// it issues, self-signed nodra identities, blocking clients, a TLS echo
// backend, and a relay server running in the test process.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/server.h"
#include "support.h"

namespace nodra::test {

struct KeyCert {
  std::string keyPem;
  std::string certPem;
  std::string fingerprint;  // of the certificate's public key
};

class TestCA {
 public:
  TestCA();
  ~TestCA();
  const std::string& certPem() const { return certPem_; }
  // A P-256 certificate for dnsName, issued by this CA.
  KeyCert issue(const std::string& dnsName) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string certPem_;
};

// A self-signed P-256 certificate, as a nodra makes its own.
KeyCert selfSigned();
// Makes kc the certificate and key of ctx (throws when they do not parse).
void useKeyCert(SSL_CTX* ctx, const KeyCert& kc);

// The first flight of an OpenSSL client for sni: one record with a ClientHello.
std::string makeClientHello(const std::string& sni);
// The same handshake message carried in two records, the first holding the
// first `first` bytes of it.
std::string splitRecord(const std::string& record, size_t first);

// A TCP connection to 127.0.0.1:port.
int connectLocal(int port);
// The local port of a connected or listening socket.
int localPort(int fd);
// Exactly n bytes from fd, or fewer when it closed or 10 s passed.
std::string readN(int fd, size_t n);
// Waits up to timeout for the peer to close; true when it closed having sent
// nothing at all (bytes, if any, are appended to got).
bool closesSilently(int fd, std::chrono::milliseconds timeout, std::string* got = nullptr);
// Reads until the peer closes or timeout; returns what came.
std::string readUntilClose(int fd, std::chrono::milliseconds timeout);
void sendAll(int fd, std::string_view data);

// A blocking TLS client.
struct ClientOptions {
  std::string sni;
  const KeyCert* identity = nullptr;  // the client certificate, if any
  std::vector<std::string> alpn = {"nodra-relay/1"};
  std::string caPem;  // verify the server against it (and sni) when set
};
class Client {
 public:
  // Connects and runs the handshake; ok() tells whether it completed.
  Client(int port, const ClientOptions& opt);
  ~Client();
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  bool send(std::string_view data);
  // One line with its newline; nullopt on close or after timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Exactly n bytes, or fewer when the peer closed or time ran out.
  std::string readN(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer ends the connection (close alert or EOF) in time.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The reason of the failed handshake, as OpenSSL gives it.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string buf_;
  std::string error_;
};

// A TLS server on 127.0.0.1 that answers each connection with "hello from
// NAME\n" and then echoes every line with "echo: " in front.
class EchoBackend {
 public:
  explicit EchoBackend(const KeyCert& cert);
  ~EchoBackend();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // How many connections ended (the backend saw their end).
  int ended() const { return ended_.load(); }

 private:
  int lfd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> ended_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// The relay server of a test: relay.test, certificates from a test CA, a
// temporary state directory, loopback, every log line kept.
class TestRelay {
 public:
  static constexpr const char* kName = "relay.test";
  // listenFd: a listening socket on loopback to serve on, for a relay whose
  // port must be known before it is configured; -1 makes one.
  explicit TestRelay(std::function<void(relay::Server&)> configure = nullptr, int listenFd = -1);
  ~TestRelay();

  relay::Server& server() { return server_; }
  Store& store() { return server_.Store; }
  int port() const { return port_; }
  const TestCA& ca() const { return ca_; }
  const std::string& caFile() const { return caFile_; }
  const TempDir& dir() const { return dir_; }
  std::vector<std::string> logs() const;
  // Waits until a log line contains text.
  bool waitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A fresh join code of the group.
  std::string code(const std::string& group = "");
  // Joins id under name through the protocol and expects success.
  void join(const KeyCert& id, const std::string& name, const std::string& group = "");
  void stop();

 private:
  TempDir dir_;
  TestCA ca_;
  KeyCert cert_;
  std::string caFile_;
  relay::Server server_;
  Logger logger_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int port_ = 0;
  std::thread serving_;
  bool stopped_ = false;
};

ClientOptions nodraOptions(const KeyCert& id);

// A nodra played by the test: its identity, its control session, and the
// data connections it opens in answer.
class TestNodra {
 public:
  TestNodra(TestRelay& relay, std::string name) : relay_(relay), name_(std::move(name)), id_(selfSigned()) {}
  // Another copy of a nodra, at this relay: the same identity and name.
  TestNodra(TestRelay& relay, const TestNodra& other)
      : relay_(relay), name_(other.name_), id_(other.id_) {}
  const KeyCert& id() const { return id_; }
  const std::string& name() const { return name_; }
  void join(const std::string& group = "") { relay_.join(id_, name_, group); }
  // Opens the control session; returns the reply line ("" when none came).
  std::string control(bool outside);
  Client& session() { return *control_; }
  // The next Open that asks for a data connection (pings are skipped), as
  // its raw line; "" when none came in time.
  std::string nextOpen(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Answers with a data connection; extra goes out in the hello's write.
  std::unique_ptr<Client> answer(const std::string& token, const std::string& extra = "");
  // Sends a line on the control session.
  void say(const std::string& line) { control_->send(line); }

 private:
  TestRelay& relay_;
  std::string name_;
  KeyCert id_;
  std::unique_ptr<Client> control_;
};

// The value of a string key in one JSON line, "" when missing.
std::string field(const std::string& line, const std::string& key);

// Runs tools/nodra-peer with args (the relay options first).
std::vector<std::string> peerArgs(const TestRelay& relay, const std::string& dir,
                                  std::vector<std::string> rest);
std::string peerBinary();

// A child process with its standard error kept, killed at the end.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args);
  ~Child();
  // Waits until its standard error holds text.
  bool waitErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::string err();
  int pid() const { return pid_; }
  void kill();

 private:
  int pid_ = -1;
  int errFd_ = -1;
  std::string err_;
};

}  // namespace nodra::test
