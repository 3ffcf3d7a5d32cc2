/*
 * Test harness for a TLS relay: it mints throwaway P-256 certificates, drives the relay over
 * loopback with blocking OpenSSL clients, runs an in-process TLS echo backend and spawns peer
 * processes whose stderr it captures. TestRelay owns a TestCA, issues itself a certificate for
 * kName, writes the CA to a file, configures relay::Server and runs Serve on its own thread,
 * collecting log lines under mu_. Each Client reads through its own buffer buf_, so readLine,
 * readN and waitClosed can be mixed without losing bytes. Raw-socket helpers such as
 * makeClientHello, splitRecord and closesSilently let tests send hand-built or fragmented
 * handshake bytes.
 */
#include "testtls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "identity/identity.h"

namespace nodra::test {
namespace {

using Clock = std::chrono::steady_clock;

// Serializes to PEM through a memory BIO; the string copies the BIO's buffer before BIO_free
// releases it.
std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Writes the key as unencrypted PEM, since no cipher or password is passed.
std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Builds an unsigned certificate that the caller must give an issuer, extensions and a signature;
// version value 2 means X.509 v3.
X509* newCert(EVP_PKEY* key, const std::string& cn) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  unsigned char serial[12];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so the 96-bit serial stays positive as an ASN.1 integer; e.g. a first byte
  // of 0xC3 becomes 0x43.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Validity runs from one hour in the past to 30 days (86400 × 30 = 2,592,000 s) ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
  X509_set_pubkey(x, key);
  return x;
}

// Parses value in OpenSSL config syntax; the issuer is put in the context so issuer-dependent
// extensions resolve. X509_add_ext stores a copy, so the temporary is freed.
void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// Recomputes the remaining time on each pass, so EINTR retries never stretch the total wait. Any
// reported event, hangup included, returns true, so the caller's read then sees the EOF.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// Self-signed CA: its issuer is its own subject, it is marked CA:TRUE with keyCertSign, and it is
// signed with its own key. The PEM is cached for certPem().
TestCA::TestCA() {
  key_ = EVP_EC_gen("P-256");
  cert_ = newCert(key_, "nodra test CA");
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  addExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(cert_, key_, EVP_sha256());
  certPem_ = pem(cert_);
}

TestCA::~TestCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

// The DNS name goes in both CN and SAN, with serverAuth usage, signed by the CA key. The OpenSSL
// objects are freed, so the returned KeyCert holds only strings and the fingerprint.
KeyCert TestCA::issue(const std::string& dnsName) const {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = newCert(k, dnsName);
  X509_set_issuer_name(x, X509_get_subject_name(cert_));
  addExt(x, cert_, NID_subject_alt_name, ("DNS:" + dnsName).c_str());
  addExt(x, cert_, NID_ext_key_usage, "serverAuth");
  X509_sign(x, key_, EVP_sha256());
  KeyCert kc{pem(k), pem(x), Fingerprint(x)};
  X509_free(x);
  EVP_PKEY_free(k);
  return kc;
}

// Signed by its own key and not chained to any TestCA.
KeyCert selfSigned() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = newCert(k, "nodra");
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, k, EVP_sha256());
  KeyCert kc{pem(k), pem(x), Fingerprint(x)};
  X509_free(x);
  EVP_PKEY_free(k);
  return kc;
}

// Captures the client's first flight without any network: the handshake stalls for lack of a
// server reply, and the bytes it wrote into wb are returned. An empty sni omits the server_name
// extension.
std::string makeClientHello(const std::string& sni) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rb, wb);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* p = nullptr;
  long n = BIO_get_mem_data(wb, &p);
  std::string hello(p, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // Drops errors left by the stalled handshake so they don't show up in later OpenSSL calls on
  // this thread.
  ERR_clear_error();
  return hello;
}

// Splits one TLS record into two at body offset first. It reuses the 3-byte type and version
// header and rewrites the 2-byte length. E.g. a 200-byte body with first=50 gives a record of
// length 50 followed by one of length 150. The input must be at least 5 bytes, and first must not
// exceed the body length.
std::string splitRecord(const std::string& record, size_t first) {
  std::string body = record.substr(5);
  auto header = [&](size_t len) {
    std::string h = record.substr(0, 3);
    h += static_cast<char>(len >> 8);
    h += static_cast<char>(len & 0xff);
    return h;
  };
  return header(first) + body.substr(0, first) + header(body.size() - first) + body.substr(first);
}

// Returns -1 if the connect fails. TCP_NODELAY sends small test writes at once.
int connectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// MSG_NOSIGNAL avoids SIGPIPE when the peer has closed. On error or zero it stops without
// reporting.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns whatever arrived before EOF, an error or the deadline.
std::string readUntilClose(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (waitReadable(fd, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// True only if the peer closed before the deadline without sending a byte. Any bytes received are
// appended to *got when it is non-null. A timeout with nothing received gives false.
bool closesSilently(int fd, std::chrono::milliseconds timeout, std::string* got) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  std::string all;
  bool closed = false;
  while (waitReadable(fd, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  if (got != nullptr) *got += all;
  return closed && all.empty();
}

// Parsed as the relay parses its own.
void useKeyCert(SSL_CTX* ctx, const KeyCert& kc) {
  // Throws with the parser's message on bad PEM. The final 1 makes the leaf, key and chain replace
  // any certificate already on ctx.
  auto parsed = relay::TlsCertificate::FromPEM(kc.certPem, kc.keyPem);
  if (!parsed) throw std::runtime_error(parsed.error().message());
  SSL_CTX_use_cert_and_key(ctx, (*parsed)->leaf(), (*parsed)->key(), (*parsed)->chain(), 1);
}

// The whole blocking handshake runs here: ok() reports the result, and error_ holds OpenSSL's last
// reason string. If connect fails, fd_ stays negative and no SSL objects are made.
Client::Client(int port, const ClientOptions& opt) {
  fd_ = connectLocal(port);
  if (fd_ < 0) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (opt.identity != nullptr) useKeyCert(ctx_, *opt.identity);
  if (!opt.alpn.empty()) {
    std::string wire;
    // ALPN wire format prefixes each protocol with its one-byte length; e.g. {"h2","x"} becomes
    // \x02h2\x01x.
    for (const auto& p : opt.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  // The given CA is added to the context's store and peer verification is enabled. Without caPem
  // the handshake does not request verification of the server certificate.
  if (!opt.caPem.empty()) {
    BIO* b = BIO_new_mem_buf(opt.caPem.data(), static_cast<int>(opt.caPem.size()));
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (!opt.sni.empty()) {
    SSL_set_tlsext_host_name(ssl_, opt.sni.c_str());
    // Name checking against sni is only added when a CA is given to verify against.
    if (!opt.caPem.empty()) SSL_set1_host(ssl_, opt.sni.c_str());
  }
  // A 10 s receive timeout bounds the blocking connect and reads if the server stalls.
  timeval tv{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ok_ = SSL_connect(ssl_) == 1;
  if (!ok_) {
    unsigned long e = ERR_peek_last_error();
    const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    error_ = r != nullptr ? r : "";
  }
  ERR_clear_error();
}

Client::~Client() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// True only if SSL_write reports the whole buffer written.
bool Client::send(std::string_view data) {
  return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

// Returns the next line with its '\n', from buf_ first. Gives nullopt on timeout, close or error,
// and leaves any partial line in buf_.
std::optional<std::string> Client::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return line;
    }
    // Decrypted bytes already held by OpenSSL don't make the socket readable, so poll only when
    // none are pending.
    if (SSL_pending(ssl_) == 0 && !waitReadable(fd_, deadline)) return std::nullopt;
    char tmp[16384];
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) {
      ERR_clear_error();
      return std::nullopt;
    }
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

// Returns up to want bytes, or fewer on timeout or close. It shares buf_ with readLine.
std::string Client::readN(size_t want, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (buf_.size() < want) {
    if (SSL_pending(ssl_) == 0 && !waitReadable(fd_, deadline)) break;
    char tmp[16384];
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) {
      ERR_clear_error();
      break;
    }
    buf_.append(tmp, static_cast<size_t>(n));
  }
  std::string out = buf_.substr(0, std::min(want, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

// True once a read ends the connection by close, EOF or error; false on timeout. WANT_READ means a
// record held no application data, so it waits again. Data arriving meanwhile is kept in buf_.
bool Client::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (SSL_pending(ssl_) == 0 && !waitReadable(fd_, deadline)) return false;
    char tmp[16384];
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) {
      int e = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ) continue;
      return true;
    }
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

// Greets each TLS connection with "hello from <CN>\n" and echoes each line prefixed "echo: " until
// "bye\n" or a read fails. Each connection runs on its own thread in conns_, and ended_ counts
// finished ones. The CN is read from the installed certificate.
EchoBackend::EchoBackend(const KeyCert& cert) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  useKeyCert(ctx_, cert);
  std::string name;
  {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(SSL_CTX_get0_certificate(ctx_)), NID_commonName, buf,
                              sizeof buf);
    name = buf;
  }
  lfd_ = listenLocal(&port_, 64);
  thread_ = std::thread([this, name] {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      // A 100 ms poll timeout makes the loop re-check stop_ at least that often.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // conns_ grows only on the accept thread, which the destructor joins before touching conns_.
      conns_.emplace_back([this, fd, name] {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // Bounds how long an idle connection blocks in SSL_read, and so how long the destructor's
        // joins can wait.
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (SSL_accept(ssl) == 1) {
          std::string hello = "hello from " + name + "\n";
          SSL_write(ssl, hello.data(), static_cast<int>(hello.size()));
          std::string buf;
          char tmp[4096];
          for (;;) {
            int n = SSL_read(ssl, tmp, sizeof tmp);
            if (n <= 0) break;
            buf.append(tmp, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
              std::string line = buf.substr(0, nl + 1);
              buf.erase(0, nl + 1);
              // goto leaves both loops at once so the cleanup below still runs.
              if (line == "bye\n") goto done;
              std::string out = "echo: " + line;
              SSL_write(ssl, out.data(), static_cast<int>(out.size()));
            }
          }
        }
      done:
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        ended_++;
      });
    }
  });
}

// The accept thread stops first so conns_ no longer grows. Then each connection is joined, and
// only then are the listener and the shared ctx_ released.
EchoBackend::~EchoBackend() {
  stop_ = true;
  thread_.join();
  for (auto& t : conns_) t.join();
  ::close(lfd_);
  SSL_CTX_free(ctx_);
}

// Reports the bound port in host byte order.
int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Each recv asks for at most the remaining count, so nothing past n is consumed. The 10 s limit is
// checked only between recvs.
std::string readN(int fd, size_t n) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < n && std::chrono::steady_clock::now() < until) {
    char buf[4096];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TestRelay::TestRelay(std::function<void(relay::Server&)> configure, int listenFd)
    : cert_(ca_.issue(kName)), logger_([this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }) {
  caFile_ = dir_.file("ca.pem");
  // Written to disk so spawned peers can load it through --ca.
  writeFile(caFile_, ca_.certPem());
  auto cert = relay::TlsCertificate::FromPEM(cert_.certPem, cert_.keyPem);
  if (!cert) throw std::runtime_error(cert.error().message());
  relay::CertificateRef ref = *cert;
  server_.Name = kName;
  // Ignores its argument and always returns the same certificate.
  server_.Certificate = [ref](std::string_view) -> Result<relay::CertificateRef> { return ref; };
  server_.Store.Dir = dir_.file("state");
  ::mkdir(server_.Store.Dir.c_str(), 0700);
  server_.Logger = &logger_;
  server_.Threads = 2;
  // Runs after the defaults above, so it can override any of them.
  if (configure) configure(server_);

  int fd = listenFd;
  // A passed listening fd is used as-is and its port read back; otherwise a fresh listener is
  // made.
  if (fd >= 0) {
    port_ = localPort(fd);
  } else {
    fd = listenLocal(&port_);
  }
  // Serve blocks until Close. Its outcome is logged, and ", closed" is added on success or when
  // the error is a closed listener.
  serving_ = std::thread([this, fd] {
    auto r = server_.Serve(fd);
    std::lock_guard lock(mu_);
    lines_.push_back("(Serve returned: " + (r ? std::string("ok") : r.error().message()) +
                     (r || relay::isClosedListener(r.error()) ? ", closed)" : ")"));
  });
}

TestRelay::~TestRelay() { stop(); }

// Runs once; Close comes before join so that Serve returns.
void TestRelay::stop() {
  if (stopped_) return;
  stopped_ = true;
  server_.Close();
  serving_.join();
}

// Returns a copy so callers can scan it without holding mu_.
std::vector<std::string> TestRelay::logs() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Re-scans the logs every 20 ms for a substring.
bool TestRelay::waitLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    for (const auto& l : logs()) {
      if (l.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string TestRelay::code(const std::string& group) {
  auto c = server_.Store.NewCode(group);
  if (!c) throw std::runtime_error(c.error().message());
  return *c;
}

// No caPem is set, so the server certificate is not verified. o.identity points at id, which must
// outlive any Client built from it.
ClientOptions nodraOptions(const KeyCert& id) {
  ClientOptions o;
  o.sni = TestRelay::kName;
  o.identity = &id;
  return o;
}

// Connects as id, sends a join op with a fresh code for group, and throws unless the reply
// contains "ok":true.
void TestRelay::join(const KeyCert& id, const std::string& name, const std::string& group) {
  Client c(port_, nodraOptions(id));
  std::string hello = "{\"op\":\"join\",\"code\":\"" + code(group) + "\",\"name\":\"" + name + "\"}\n";
  if (!c.ok() || !c.send(hello)) throw std::runtime_error("join: no connection");
  auto line = c.readLine();
  if (!line || line->find("\"ok\":true") == std::string::npos) {
    throw std::runtime_error("join refused: " + line.value_or("(nothing)"));
  }
}

// Returns "" if the line is not a JSON object or the key is missing or not a string. Parsing is
// done without exceptions.
std::string field(const std::string& line, const std::string& key) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// Replaces any earlier control connection. It returns the first reply line, or "" if the
// connection or send fails.
std::string TestNodra::control(bool outside) {
  control_ = std::make_unique<Client>(relay_.port(), nodraOptions(id_));
  std::string hello = std::string("{\"op\":\"control\",\"name\":\"") + name_ + "\"" +
                      (outside ? ",\"outside\":true}\n" : "}\n");
  if (!control_->ok() || !control_->send(hello)) return "";
  return control_->readLine().value_or("");
}

// Needs control() first. It skips control lines until one contains "open", recomputing the
// remaining time so the total wait stays bounded.
std::string TestNodra::nextOpen(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return "";
    auto line = control_->readLine(left);
    if (!line) return "";
    if (line->find("\"open\"") != std::string::npos) return *line;
  }
}

// The data op and extra go out together. The client is returned even if it failed, so callers
// check ok().
std::unique_ptr<Client> TestNodra::answer(const std::string& token, const std::string& extra) {
  auto c = std::make_unique<Client>(relay_.port(), nodraOptions(id_));
  if (c->ok()) c->send("{\"op\":\"data\",\"id\":\"" + token + "\"}\n" + extra);
  return c;
}

// NODRA_PEER overrides the built-in path.
std::string peerBinary() {
  const char* p = std::getenv("NODRA_PEER");
  return p != nullptr ? p : NODRA_PEER_PATH;
}

std::vector<std::string> peerArgs(const TestRelay& relay, const std::string& dir,
                                  std::vector<std::string> rest) {
  // Points the peer at this relay's loopback port, name and CA file; rest goes after these flags.
  std::vector<std::string> args = {"--dir", dir, "--relay", "127.0.0.1:" + std::to_string(relay.port()),
                                   "--relay-name", TestRelay::kName, "--ca", relay.caFile()};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

Child::Child(const std::string& program, const std::vector<std::string>& args) {
  int p[2];
  // If pipe2 fails, pid_ and errFd_ keep their initial values.
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(p[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  errFd_ = p[0];
  ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  kill();
  if (errFd_ >= 0) ::close(errFd_);
}

// SIGKILL then waitpid reaps the child; setting pid_ to -1 makes repeat calls do nothing.
void Child::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Appends whatever is readable now to err_ and returns the whole stderr so far.
std::string Child::err() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(errFd_, buf, sizeof buf);
    if (n <= 0) break;
    err_.append(buf, static_cast<size_t>(n));
  }
  return err_;
}

// Re-reads stderr every 20 ms until the text appears or the deadline passes.
bool Child::waitErr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace nodra::test
