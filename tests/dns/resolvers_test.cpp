// The wait for a challenge record, against real DNS servers on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "challtestsrv.h"
#include "dns/cloudflare.h"
#include "fake_cloudflare.h"

namespace nodra {
namespace {

using namespace std::chrono_literals;
using test::ChallTestSrv;

constexpr const char* kName = "_acme-challenge.relay.home.test";
constexpr const char* kNever =
    "the record did not show in Cloudflare's and Google's resolvers in three minutes";

// Each test points the resolver wait at its own servers through NODRA_RESOLVERS; TearDown unsets
// it so one test's list never reaches the next, and use() overwrites any earlier value.
class ResolversTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("NODRA_RESOLVERS"); }
  void use(const std::string& servers) { setenv("NODRA_RESOLVERS", servers.c_str(), 1); }
};

TEST_F(ResolversTest, RecordVisibleAtOnce) {
  ChallTestSrv dns;
  dns.setTXT(kName, "other");
  dns.setTXT(kName, "value-1");
  use(dns.dns());
  auto start = std::chrono::steady_clock::now();
  // The name is given here with a trailing dot and elsewhere without one, so both spellings must
  // find the same record.
  auto r = resolversAnswer(Context().withTimeout(30s), std::string(kName) + ".", "value-1");
  ASSERT_TRUE(r) << r.error().message();
  // With a 30s deadline, finishing in under 4s shows the first lookup happens at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // no pause before the first look
  // One entry stands for both resolvers: it is asked twice.
  EXPECT_EQ(dns.txtQuestions(kName), 2);
}

TEST_F(ResolversTest, RecordThatAppearsLater) {
  ChallTestSrv dns;
  use(dns.dns());
  // The thread holds dns by reference, so it must be joined before dns goes out of scope.
  std::thread later([&] {
    std::this_thread::sleep_for(1s);
    dns.setTXT(kName, "value-2");
  });
  auto r = resolversAnswer(Context().withTimeout(30s), kName, "value-2");
  // Joined before the ASSERT, so a failed check cannot return while the thread still uses dns.
  later.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dns.txtQuestions(kName), 3);  // one miss, then both steps
}

// The deadline is 1.5s, yet the error still names three minutes; the 5s bound shows the caller's
// deadline ends the wait.
TEST_F(ResolversTest, RecordThatNeverAppearsEndsWithTheCallersDeadline) {
  ChallTestSrv dns;
  dns.setTXT(kName, "not-it");
  dns.setServfail("relay.home.test");
  use(dns.dns());
  auto start = std::chrono::steady_clock::now();
  auto r = resolversAnswer(Context().withTimeout(1500ms), kName, "value-3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNever);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ResolversTest, SecondServerIsAskedOnlyAfterTheFirstHasTheValue) {
  ChallTestSrv first, second;
  // The list takes a comma, optionally followed by a space, between entries, and its servers are
  // asked in the given order.
  use(first.dns() + ", " + second.dns());

  // Only the second has it: it is never asked.
  second.setTXT(kName, "v");
  auto r = resolversAnswer(Context().withTimeout(1500ms), kName, "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(first.txtQuestions(kName), 1);
  EXPECT_EQ(second.txtQuestions(kName), 0);

  // Only the first has it: the wait goes on.
  second.clearTXT(kName);
  first.setTXT(kName, "v");
  r = resolversAnswer(Context().withTimeout(1500ms), kName, "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNever);
  EXPECT_EQ(second.txtQuestions(kName), 1);

  // With the value at both servers, the wait succeeds.
  second.setTXT(kName, "v");
  EXPECT_TRUE(resolversAnswer(Context().withTimeout(30s), kName, "v"));
}

TEST_F(ResolversTest, PresentWaitsUntilTheRecordIsServed) {
  ChallTestSrv dns;
  test::FakeCloudflare api;
  api.addZone("home.test");
  api.addToken("tok", {"home.test"});
  // The fake API copies its TXT writes to the test DNS server, so Present's lookups see what it
  // created.
  api.mirrorTXT(dns.management());
  use(dns.dns());
  Cloudflare cf;
  cf.Token = "tok";
  cf.API = api.api();

  ASSERT_TRUE(cf.Present(Context().withTimeout(30s), kName, "digest-1"));
  EXPECT_EQ(dns.txtQuestions(kName), 2);
  ASSERT_TRUE(cf.CleanUp(Context(), kName, "digest-1"));
  // After CleanUp, a short wait for the same value fails.
  EXPECT_FALSE(resolversAnswer(Context().withTimeout(500ms), kName, "digest-1"));
}

TEST_F(ResolversTest, BadResolverListIsNamed) {
  // The bad lists are: no port, a host name instead of an address, a trailing empty entry, and
  // port 0.
  for (const char* bad : {"127.0.0.1", "localhost:53", "127.0.0.1:53,", "[::1]:0"}) {
    SCOPED_TRACE(bad);
    use(bad);
    auto r = resolversAnswer(Context().withTimeout(5s), kName, "v");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("NODRA_RESOLVERS: \"")) << r.error().message();
  }
}

}  // namespace
}  // namespace nodra
