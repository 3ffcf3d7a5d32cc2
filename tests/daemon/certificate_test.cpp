// The relay's certificate lifecycle against Pebble, with the fake Cloudflare
// API mirroring the challenge record into pebble-challtestsrv, which also
// stands in for the public resolvers.
#include "daemon/certificate.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "acme/acme.h"
#include "etcd.h"
#include "fake_ca.h"
#include "fake_cloudflare.h"
#include "pebble.h"
#include "store/etcd_mirror.h"
#include "store/etcd_state.h"
#include "support.h"

namespace nodra {
namespace {

using namespace std::chrono_literals;
using test::FakeCloudflare;
using test::Pebble;

std::vector<X509*> certificatesOf(const std::string& pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  return certs;
}

void freeAll(std::vector<X509*>& certs) {
  for (X509* c : certs) X509_free(c);
  certs.clear();
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A self-signed certificate for the relay's name, valid for days, with its
// key: an older certificate that a failed order must leave in place.
void writeSelfSigned(const std::string& dir, int days) {
  auto r = test::runProgram(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-days", std::to_string(days), "-subj", "/CN=relay.home.test",
                           "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"});
  ASSERT_EQ(r.status, 0) << r.err;
}

class CertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Pebble::start();
    ASSERT_TRUE(started) << started.error().message();
    pebble_ = std::move(*started).release();
    // The resolver wait asks challtestsrv instead of the public resolvers.
    ::setenv("NODRA_RESOLVERS", pebble_->dnsAddress().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("NODRA_RESOLVERS");
    delete pebble_;
    pebble_ = nullptr;
  }

  void SetUp() override {
    if (pebble_ == nullptr) GTEST_SKIP() << "pebble did not start";
    api_.addZone("home.test");
    api_.addToken("tok-default", {"home.test"});
    api_.mirrorTXT(pebble_->challtestsrvURL());
    test::writeFile(dir_.file("cloudflare.token"), "tok-default\n");
    cfg_.Name = "relay.home.test";
    cfg_.Address = "192.0.2.10";
    cfg_.Email = "ops@home.test";
    cfg_.TokenFile = dir_.file("cloudflare.token");
    cfg_.StateDir = dir_.file("var/state");
    cfg_.Directory = pebble_->directoryURL();
    cfg_.CloudflareAPI = api_.api();
  }

  std::shared_ptr<relayd> daemon() {
    auto d = newRelayd(log_, cfg_);
    EXPECT_TRUE(d) << d.error().message();
    (*d)->poll = 100ms;
    return *d;
  }

  std::string state(const std::string& name) const { return cfg_.StateDir + "/" + name; }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing part.
  int logged(const std::string& part) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }

  static Pebble* pebble_;
  test::TempDir dir_;
  FakeCloudflare api_;
  Config cfg_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  Logger log_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }};
};
Pebble* CertificateTest::pebble_ = nullptr;

TEST_F(CertificateTest, StartObtainsStoresAndKeepsTheCertificate) {
  auto d = daemon();
  auto none = certificate(*d);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no certificate yet");

  auto started = start(*d, Context().withTimeout(2min));
  ASSERT_TRUE(started) << started.error().message() << "\n" << pebble_->logs();

  EXPECT_EQ(filesIn(cfg_.StateDir),
            (std::vector<std::string>{"account.key", "cert.pem", "key.pem"}));
  EXPECT_EQ(modeOf(cfg_.StateDir), 0700);
  for (const char* f : {"account.key", "cert.pem", "key.pem"})
    EXPECT_EQ(modeOf(state(f)), 0600) << f;
  EXPECT_TRUE(test::readFile(state("key.pem")).starts_with("-----BEGIN EC PRIVATE KEY-----"));
  // The challenge record is gone again; the relay's name points here.
  EXPECT_TRUE(api_.records("TXT", "_acme-challenge.relay.home.test").empty());
  EXPECT_EQ(api_.records("A", "relay.home.test").size(), 1u);

  std::string chainPEM = test::readFile(state("cert.pem"));
  std::vector<X509*> chain = certificatesOf(chainPEM);
  ASSERT_GE(chain.size(), 2u);
  auto verdict = pebble_->verifyChain(chainPEM, "relay.home.test");
  EXPECT_TRUE(verdict) << verdict.error().message();

  // The log names the end of validity as a UTC date.
  struct tm until {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(chain[0]), &until), 1);
  char date[16];
  strftime(date, sizeof date, "%Y-%m-%d", &until);
  EXPECT_EQ(logged("certificate for relay.home.test, until " + std::string(date) + "\n"), 1)
      << ::testing::PrintToString(lines());

  // Handshakes get that very chain with its key.
  auto current = certificate(*d);
  ASSERT_TRUE(current);
  EXPECT_EQ(X509_cmp((*current)->leaf(), chain[0]), 0);
  EXPECT_EQ(sk_X509_num((*current)->chain()), static_cast<int>(chain.size() - 1));
  EXPECT_EQ(X509_check_private_key((*current)->leaf(), (*current)->key()), 1);
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  SSL* ssl = SSL_new(tls);
  ASSERT_EQ(
      SSL_use_cert_and_key(ssl, (*current)->leaf(), (*current)->key(), (*current)->chain(), 1), 1);
  EXPECT_EQ(X509_cmp(SSL_get_certificate(ssl), chain[0]), 0);
  SSL_free(ssl);
  SSL_CTX_free(tls);
  EXPECT_FALSE(due(*d));
  freeAll(chain);

  // A second start with that certificate orders nothing.
  std::string account = test::readFile(state("account.key"));
  auto again = daemon();
  ASSERT_TRUE(start(*again, Context().withTimeout(2min)));
  EXPECT_EQ(test::readFile(state("cert.pem")), chainPEM);
  EXPECT_EQ(logged("certificate for"), 1);

  // A key that does not belong to the certificate makes it order anew, with
  // the same account.
  auto otherKey = acme::NewKey();
  ASSERT_TRUE(otherKey);
  ASSERT_TRUE(writeFile(state("key.pem"), acme::KeyPEM(otherKey->get()).value()));
  auto third = daemon();
  auto renewed = start(*third, Context().withTimeout(2min));
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(logged("certificate for"), 2);
  EXPECT_NE(test::readFile(state("cert.pem")), chainPEM);
  EXPECT_EQ(test::readFile(state("account.key")), account);
  auto fresh = certificate(*third);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(X509_check_private_key((*fresh)->leaf(), (*fresh)->key()), 1);
  EXPECT_EQ(filesIn(cfg_.StateDir),
            (std::vector<std::string>{"account.key", "cert.pem", "key.pem"}));
}

// Members of a set that start together order once: one takes the set's
// lock and orders, the other waits and takes what it stored. A renewal by
// one reaches the other through its copy of the set at once.
TEST_F(CertificateTest, ASetOrdersOnceAndItsMembersShareIt) {
  auto etcd = test::Etcd::start();
  ASSERT_TRUE(etcd) << etcd.error().message();
  cfg_.Etcd = {(*etcd)->endpoint(0)};
  cfg_.EtcdPrefix = "/set/";
  auto a = daemon();
  cfg_.StateDir = dir_.file("b/state");
  cfg_.Address = "192.0.2.11";
  auto b = daemon();

  Result<> startedA, startedB;
  std::thread other([&] { startedB = start(*b, Context().withTimeout(2min)); });
  startedA = start(*a, Context().withTimeout(2min));
  other.join();
  ASSERT_TRUE(startedA) << startedA.error().message() << pebble_->logs();
  ASSERT_TRUE(startedB) << startedB.error().message();
  EXPECT_EQ(logged("certificate for relay.home.test, until "), 1)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(logged("certificate for relay.home.test from the set, until "), 1)
      << ::testing::PrintToString(lines());
  auto leafOf = [](relayd& d) { return X509_dup(certificate(d).value()->leaf()); };
  X509* first = leafOf(*a);
  EXPECT_EQ(X509_cmp(first, certificate(*b).value()->leaf()), 0);
  EXPECT_EQ(test::readFile(a->cfg.StateDir + "/cert.pem"),
            test::readFile(b->cfg.StateDir + "/cert.pem"));
  EXPECT_EQ(modeOf(b->cfg.StateDir + "/key.pem"), 0600);
  auto& client = a->store.Etcd->client();
  EXPECT_TRUE(client.Range(Context(), {.key = "/set/locks/certificate"})->kvs.empty());
  auto stored = a->store.Etcd->certificate();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->chain, test::readFile(a->cfg.StateDir + "/cert.pem"));

  auto mirror = store::EtcdMirror::Start(b->store.Etcd, nullptr);
  ASSERT_TRUE(mirror);
  (*mirror)->watchCertificate([b](const std::string& v) { adoptSetCertificate(*b, v); });
  // Ten days before its end, a's renewal tick orders anew.
  const Time end = a->expires;
  a->now = [end] { return end.addSeconds(-10 * 86400); };
  ASSERT_TRUE(obtain(*a, Context().withTimeout(2min)));
  X509* second = leafOf(*a);
  EXPECT_NE(X509_cmp(first, second), 0);
  bool shared = false;
  for (int i = 0; i < 50 && !shared; i++) {
    shared = X509_cmp(certificate(*b).value()->leaf(), second) == 0;
    if (!shared) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shared);
  EXPECT_EQ(test::readFile(a->cfg.StateDir + "/cert.pem"),
            test::readFile(b->cfg.StateDir + "/cert.pem"));
  (*mirror)->Stop();
  X509_free(first);
  X509_free(second);
}

TEST_F(CertificateTest, DueWhenLessThanThirtyDaysAreLeft) {
  auto d = daemon();
  Time now = Time::fromUnix(1'800'000'000);
  d->now = [now] { return now; };
  EXPECT_TRUE(due(*d));  // no certificate at all

  struct Case {
    int64_t left;  // seconds
    bool due;
  } cases[] = {
      {30 * 86400 + 1, false}, {30 * 86400, false}, {29 * 86400 + 23 * 3600, true}, {0, true},
      {-86400, true},  // expired
  };
  ::mkdir(dir_.file("var").c_str(), 0700);
  ::mkdir(cfg_.StateDir.c_str(), 0700);
  writeSelfSigned(cfg_.StateDir, 10);
  load(*d);
  ASSERT_TRUE(d->cert);
  for (const auto& c : cases) {
    d->expires = now.addSeconds(c.left);
    EXPECT_EQ(due(*d), c.due) << c.left;
  }
}

TEST_F(CertificateTest, FailedOrderKeepsTheOlderCertificate) {
  ::mkdir(dir_.file("var").c_str(), 0700);
  ::mkdir(cfg_.StateDir.c_str(), 0700);
  writeSelfSigned(cfg_.StateDir, 10);
  cfg_.Directory = "http://127.0.0.1:1/dir";  // nobody listens there
  auto d = daemon();

  ASSERT_TRUE(start(*d, Context().withTimeout(1min)));
  auto old = certificate(*d);
  ASSERT_TRUE(old);
  EXPECT_EQ(logged("WARNING: the certificate could not be renewed: GET http://127.0.0.1:1/dir: "),
            1)
      << ::testing::PrintToString(lines());

  // The renewal task tries at every tick and keeps the old one as well.
  Context ctx = Context().withCancel();
  std::thread task([&] { renew(*d, ctx, 20ms); });
  for (int i = 0; i < 500 && logged("could not be renewed") < 3; ++i)
    std::this_thread::sleep_for(10ms);
  ctx.cancel();
  task.join();
  EXPECT_GE(logged("WARNING: the certificate could not be renewed: "), 3);
  auto still = certificate(*d);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->get(), old->get());
}

TEST_F(CertificateTest, StartUntilBacksOffUpToHalfAnHour) {
  // An account key that is no key fails every order the same way.
  ::mkdir(dir_.file("var").c_str(), 0700);
  ::mkdir(cfg_.StateDir.c_str(), 0700);
  test::writeFile(state("account.key"), "not a key\n");
  auto d = daemon();

  Context ctx = Context().withCancel();
  std::vector<std::chrono::nanoseconds> waits;
  bool ok = startUntil(*d, ctx, 60s, [&](const Context&, std::chrono::nanoseconds wait) {
    waits.push_back(wait);
    if (waits.size() == 7) ctx.cancel();
    return !ctx.done();
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(waits,
            (std::vector<std::chrono::nanoseconds>{1min, 2min, 4min, 8min, 16min, 30min, 30min}));
  std::vector<std::string> expected;
  for (const char* wait : {"1m0s", "2m0s", "4m0s", "8m0s", "16m0s", "30m0s", "30m0s"}) {
    expected.push_back(std::string("WARNING: no certificate for relay.home.test: no key in it; "
                                   "trying again in ") +
                       wait + "\n");
  }
  std::vector<std::string> warnings;
  for (const auto& l : lines()) {
    if (l.starts_with("WARNING: no certificate")) warnings.push_back(l);
  }
  EXPECT_EQ(warnings, expected);
  EXPECT_EQ(test::readFile(state("account.key")), "not a key\n");

  // Once the key is mended the next try succeeds at once.
  ASSERT_EQ(::unlink(state("account.key").c_str()), 0);
  EXPECT_TRUE(startUntil(*d, Context().withTimeout(2min), 60s, [](const Context&, auto) {
    ADD_FAILURE() << "waited although the start succeeded";
    return true;
  }));
  EXPECT_TRUE(certificate(*d));
}

TEST(CertificateFiles, WriteFileReplacesWholeAndSafely) {
  test::TempDir dir;
  std::string file = dir.file("cert.pem");
  // A stale .tmp of another mode and a file to replace.
  test::writeFile(file + ".tmp", "stale", 0644);
  test::writeFile(file, "old", 0644);
  ASSERT_TRUE(writeFile(file, "new"));
  EXPECT_EQ(test::readFile(file), "new");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_FALSE(test::fileExists(file + ".tmp"));

  // A link planted at the .tmp name goes; what it points at stays as it was.
  std::string target = dir.file("elsewhere");
  test::writeFile(target, "keep", 0644);
  ASSERT_EQ(::symlink(target.c_str(), (file + ".tmp").c_str()), 0);
  ASSERT_TRUE(writeFile(file, "newer"));
  EXPECT_EQ(test::readFile(target), "keep");
  EXPECT_EQ(modeOf(target), 0644);
  EXPECT_EQ(test::readFile(file), "newer");
}

// What the CA sends becomes the files only when it is a whole chain for the
// certificate's key.
TEST(CertificateFiles, CheckIssuedTakesOnlyAWholeChainForTheKey) {
  test::TempDir dir;
  writeSelfSigned(dir.path(), 10);
  const std::string cert = test::readFile(dir.file("cert.pem"));
  const std::string key = test::readFile(dir.file("key.pem"));
  auto otherKey = acme::NewKey();
  ASSERT_TRUE(otherKey);
  const std::string other = acme::KeyPEM(otherKey->get()).value();
  const std::string junk = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name, chain, key, error;  // error empty: taken
  } cases[] = {
      {"a chain of two", cert + cert, key, ""},
      {"text around the blocks", "from the CA\n" + cert + "end\n", key, ""},
      {"only the start line is right", junk, key,
       "the CA's certificate: block 1 is not a certificate"},
      {"a broken block after the leaf", cert + junk, key,
       "the CA's certificate: block 2 is not a certificate"},
      {"a key among the certificates", cert + key, key,
       "the CA's certificate: block 2 is not a certificate"},
      {"an unfinished block", cert + "-----BEGIN CERTIFICATE-----\nMIIB\n", key,
       "the CA's certificate: a block of it is not PEM"},
      {"nothing", "", key, "the CA's certificate: it holds no certificate"},
      {"HTML", "<html>certificate</html>", key, "the CA's certificate: it holds no certificate"},
      {"another key's certificate", cert, other,
       "the CA's certificate: the private key does not match the certificate"},
  };
  for (const Case& c : cases) {
    auto r = checkIssued(c.chain, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// A CA whose answer only looks like a certificate: the order fails, and the
// certificate in use stays, in memory and in its files, for the next start.
TEST(CertificateAnswer, IsCheckedBeforeItReachesTheFiles) {
  test::TempDir dir;
  FakeCloudflare api;
  api.addZone("home.test");
  api.addToken("tok-default", {"home.test"});
  acme::test::FakeCA ca;
  acme::test::OrderScript script;
  script.identifier = "relay.home.test";
  script.authz = [](int n) { return n < 2 ? "pending" : "valid"; };
  script.install(ca);
  test::writeFile(dir.file("cloudflare.token"), "tok-default\n");
  Config cfg;
  cfg.Name = "relay.home.test";
  cfg.Address = "192.0.2.10";
  cfg.TokenFile = dir.file("cloudflare.token");
  cfg.StateDir = dir.file("state");
  cfg.Directory = ca.url("/dir");
  cfg.CloudflareAPI = api.api();
  ASSERT_EQ(::mkdir(cfg.StateDir.c_str(), 0700), 0);
  writeSelfSigned(cfg.StateDir, 10);  // due, so every start orders
  const std::string certPEM = test::readFile(cfg.StateDir + "/cert.pem");
  const std::string keyPEM = test::readFile(cfg.StateDir + "/key.pem");

  Logger quiet{[](std::string_view) {}};
  auto built = newRelayd(quiet, cfg);
  ASSERT_TRUE(built) << built.error().message();
  auto d = *built;
  d->poll = 10ms;
  d->cf.Visible = [](const Context&, const std::string&, const std::string&) -> Result<> {
    return {};
  };
  load(*d);
  auto before = certificate(*d);
  ASSERT_TRUE(before);

  for (const std::string& answer :
       {std::string("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"),
        certPEM}) {  // a real certificate, but not for the key of the order
    script.certificate = answer;
    auto r = obtain(*d, Context().withTimeout(1min));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("the CA's certificate: ")) << r.error().message();
    EXPECT_EQ(test::readFile(cfg.StateDir + "/cert.pem"), certPEM);
    EXPECT_EQ(test::readFile(cfg.StateDir + "/key.pem"), keyPEM);
    auto now = certificate(*d);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->get(), before->get());
  }
  EXPECT_EQ(ca.count("POST", "/cert"), 2);
}

TEST(CertificateFiles, DurationsAsTheWaitsPrintThem) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {{60s, "1m0s"},           {30min, "30m0s"}, {45s, "45s"}, {1h, "1h0m0s"},
               {90min + 5s, "1h30m5s"}, {1500ms, "1.5s"}, {0s, "0s"},   {250ms, "250ms"}};
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text);
}

}  // namespace
}  // namespace nodra
