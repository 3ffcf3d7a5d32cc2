// Against a real ACME CA: Pebble in strict mode, rejecting a share of nonces,
// validating DNS-01 through pebble-challtestsrv.
#include "pebble.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "acme/acme.h"
#include "acme_test_util.h"

namespace nodra::acme {
namespace {

using nodra::test::Pebble;
using test::RecordingSolver;

// One Pebble serves the whole suite. SetUpTestSuite starts it once, SetUp skips each test when
// that failed, and TearDownTestSuite deletes it.
class PebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Pebble::start();
    // A failed ASSERT in a static setup only returns from this function and leaves pebble_ null,
    // so SetUp has to check the pointer itself.
    ASSERT_TRUE(started) << started.error().message();
    // release moves ownership out of the result into the raw static pointer; TearDownTestSuite is
    // where it is freed.
    pebble_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete pebble_;
    pebble_ = nullptr;
  }
  void SetUp() override {
    if (pebble_ == nullptr) GTEST_SKIP() << "pebble did not start";
  }

  // Each call makes a new account key, so two clients share an account only when the key is put in
  // by hand. The 100 ms poll keeps order polling short against the local CA.
  Client client() {
    Client c;
    c.Directory = pebble_->directoryURL();
    c.Key = std::move(NewKey().value());
    c.Poll = std::chrono::milliseconds(100);
    return c;
  }

  // A solver that writes the record into challtestsrv, as a DNS API would.
  std::unique_ptr<RecordingSolver> solver(bool wrongValue = false) {
    auto s = std::make_unique<RecordingSolver>();
    // With wrongValue, present publishes a TXT value the CA will not accept, which drives the
    // refused-challenge path.
    s->onPresent = [wrongValue](const std::string& name, const std::string& value) {
      return pebble_->setTXT(name, wrongValue ? "not-the-value" : value);
    };
    // The result of clearTXT is dropped, so cleanup can never fail the test by itself.
    s->onCleanUp = [](const std::string& name) { (void)pebble_->clearTXT(name); };
    return s;
  }

  static Pebble* pebble_;
};
Pebble* PebbleTest::pebble_ = nullptr;

// Splits a PEM chain into certificates in file order, stopping at the first block that does not
// parse. The caller owns each X509 and must free it.
std::vector<X509*> readCertificates(const std::string& pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  return certs;
}

TEST_F(PebbleTest, IssuesACertificateThroughDNS01) {
  Client c = client();
  Context ctx = Context().withTimeout(std::chrono::seconds(60));
  ASSERT_TRUE(c.Register(ctx, "ops@home.test"));
  ASSERT_FALSE(c.kid().empty());

  // The same key finds the same account again.
  Client again = client();
  // The extra reference gives the key one count for each of the two clients that now hold it.
  EVP_PKEY_up_ref(c.Key.get());
  again.Key.reset(c.Key.get());
  ASSERT_TRUE(again.Register(ctx, "ops@home.test"));
  EXPECT_EQ(again.kid(), c.kid());

  auto certKey = NewKey().value();
  auto s = solver();
  auto chain = c.Obtain(ctx, "relay.home.test", certKey.get(), *s);
  ASSERT_TRUE(chain) << chain.error().message() << "\n" << pebble_->logs();
  // Exactly one present and one cleanup are recorded, in that order, for the name's
  // _acme-challenge label.
  ASSERT_EQ(s->calls().size(), 2u);
  EXPECT_TRUE(s->calls()[0].starts_with("present _acme-challenge.relay.home.test "));
  EXPECT_TRUE(s->calls()[1].starts_with("cleanup _acme-challenge.relay.home.test "));

  auto verdict = pebble_->verifyChain(*chain, "relay.home.test");
  EXPECT_TRUE(verdict) << verdict.error().message();
  // A second name is checked so that a verifyChain ignoring the name would fail here.
  EXPECT_FALSE(pebble_->verifyChain(*chain, "other.home.test"));
  std::vector<X509*> certs = readCertificates(*chain);
  ASSERT_GE(certs.size(), 2u) << *chain;
  // The leaf comes first and must carry the certificate key, not the account key.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certs[0]), certKey.get()), 1);
  for (X509* cert : certs) X509_free(cert);
}

TEST_F(PebbleTest, RefusedChallengeReportsTheCAsProblemAndCleansUp) {
  Client c = client();
  Context ctx = Context().withTimeout(std::chrono::seconds(60));
  // An empty contact address is still accepted for registration.
  ASSERT_TRUE(c.Register(ctx, ""));
  auto s = solver(true);
  auto chain = c.Obtain(ctx, "wrong.home.test", NewKey().value().get(), *s);
  ASSERT_FALSE(chain);
  // The expected text is the client's prefix, then the problem's short type, then the CA's detail;
  // isKind matches the full URN.
  EXPECT_EQ(chain.error().message(),
            "the challenge failed: unauthorized: Correct value not found for DNS challenge");
  EXPECT_TRUE(chain.error().isKind("urn:ietf:params:acme:error:unauthorized"));
  ASSERT_EQ(s->calls().size(), 2u);
  // Cleanup still runs after the CA refuses, as the second recorded call.
  EXPECT_TRUE(s->calls()[1].starts_with("cleanup _acme-challenge.wrong.home.test "));
}

}  // namespace
}  // namespace nodra::acme
