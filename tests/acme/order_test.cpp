#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

#include "acme/acme.h"
#include "acme/jose.h"
#include "acme_test_util.h"
#include "fake_ca.h"

namespace nodra::acme {
namespace {

using test::FakeCA;
using test::RecordingSolver;
using test::reply;
using test::Reply;
using test::Seen;

using test::OrderScript;
constexpr const char* kToken = test::kChallengeToken;

Client registered(FakeCA& ca) {
  Client c;
  c.Directory = ca.url("/dir");
  c.Key = std::move(NewKey().value());
  c.Poll = std::chrono::milliseconds(10);
  EXPECT_TRUE(c.Register(Context(), ""));
  return c;
}

std::string decoded(const std::string& b64) { return base64urlDecode(b64).value(); }

TEST(Obtain, ProvesTheNameAndReturnsTheChainAsSent) {
  FakeCA ca;
  OrderScript script;
  script.authz = [](int n) { return n < 3 ? "pending" : "valid"; };
  script.afterFinalize = "processing";
  script.order = [](int n) { return n < 2 ? "processing" : "valid"; };
  script.certificate += "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\nend\n";
  script.install(ca);
  Client c = registered(ca);
  auto certKey = NewKey().value();
  RecordingSolver solver;

  auto chain = c.Obtain(Context(), "relay.example.test", certKey.get(), solver);
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(*chain, script.certificate);

  std::string record = "_acme-challenge.relay.example.test";
  std::string value = DNSValue(kToken, c.Key.get());
  EXPECT_EQ(value, base64url(sha256(std::string(kToken) + "." + Thumbprint(c.Key.get()))));
  EXPECT_EQ(solver.calls(), (std::vector<std::string>{"present " + record + " " + value,
                                                      "cleanup " + record + " " + value}));
  EXPECT_EQ(decoded(ca.seen()[3].payload),
            R"({"identifiers":[{"type":"dns","value":"relay.example.test"}]})");
  EXPECT_EQ(ca.count("POST", "/chal/1"), 1);
  EXPECT_EQ(ca.count("POST", "/order/1"), 2);

  // The request names the relay as its subject and as its one DNS name.
  std::string csr;
  for (const Seen& s : ca.seen()) {
    if (s.path == "/finalize") csr = decoded(Json::parse(decoded(s.payload)).at("csr"));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(csr.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, certKey.get()), 1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "relay.example.test");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  int type = 0;
  auto* dns =
      static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(sans, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                        static_cast<size_t>(ASN1_STRING_length(dns))),
            "relay.example.test");
  GENERAL_NAMES_free(sans);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(Obtain, Failures) {
  struct Case {
    std::string name;
    std::function<void(OrderScript&)> setup;
    std::string error;
    std::string record;  // the record presented and cleaned up, "" for none
  } cases[] = {
      {"valid at first look, HTML for a certificate",
       [](OrderScript& s) {
         s.authz = [](int) { return "valid"; };
         s.certificate = "<html>certificate</html>";
       },
       "what came back is not a certificate", ""},
      {"empty certificate",
       [](OrderScript& s) {
         s.authz = [](int) { return "valid"; };
         s.certificate = "";
       },
       "what came back is not a certificate", ""},
      {"wildcard proved at its base, challenge refused",
       [](OrderScript& s) {
         s.identifier = "*.example.test";
         s.authz = [](int n) { return n < 3 ? "pending" : "invalid"; };
         s.authzError = R"({"type":"urn:ietf:params:acme:error:unauthorized",)"
                        R"("detail":"Incorrect TXT record","status":403})";
       },
       "the challenge failed: unauthorized: Incorrect TXT record", "_acme-challenge.example.test"},
      {"invalid without a problem",
       [](OrderScript& s) { s.authz = [](int n) { return n < 2 ? "pending" : "invalid"; }; },
       "the challenge failed", "_acme-challenge.relay.example.test"},
      {"no dns-01 offered",
       [](OrderScript& s) { s.challenges = Json::parse(R"([{"type":"http-01","url":"x"}])"); },
       "the ACME server offered no DNS challenge", ""},
      {"order refused at finalizing",
       [](OrderScript& s) {
         s.authz = [](int) { return "valid"; };
         s.afterFinalize = "invalid";
         s.orderError = R"({"type":"urn:ietf:params:acme:error:badCSR","detail":"no"})";
       },
       "the order failed: badCSR: no", ""},
      {"order invalid without a problem",
       [](OrderScript& s) {
         s.authz = [](int) { return "valid"; };
         s.afterFinalize = "processing";
         s.order = [](int n) { return n < 3 ? "processing" : "invalid"; };
       },
       "the order is invalid", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCA ca;
    OrderScript script;
    tc.setup(script);
    script.install(ca);
    Client c = registered(ca);
    RecordingSolver solver;
    auto chain = c.Obtain(Context(), script.identifier, NewKey().value().get(), solver);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().message(), tc.error);
    std::vector<std::string> calls;
    if (!tc.record.empty()) {
      std::string value = DNSValue(kToken, c.Key.get());
      calls = {"present " + tc.record + " " + value, "cleanup " + tc.record + " " + value};
    }
    EXPECT_EQ(solver.calls(), calls);
    EXPECT_EQ(ca.count("POST", "/chal/1"), tc.record.empty() ? 0 : 1);
  }
}

TEST(Obtain, SolverThatCannotMakeTheRecord) {
  FakeCA ca;
  OrderScript script;
  script.install(ca);
  Client c = registered(ca);
  RecordingSolver solver;
  solver.onPresent = [](const std::string&, const std::string&) -> Result<> {
    return fail("the zone is not ours");
  };
  auto chain = c.Obtain(Context(), "relay.example.test", NewKey().value().get(), solver);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(), "the DNS record for the challenge: the zone is not ours");
  EXPECT_EQ(solver.calls().size(), 1u);  // no clean-up of what was never made
  EXPECT_EQ(ca.count("POST", "/chal/1"), 0);
}

TEST(Obtain, PollLimits) {
  // With a 10 ms pause the limits still hold in counts.
  {
    SCOPED_TRACE("authorization stays pending");
    FakeCA ca;
    OrderScript script;
    script.install(ca);
    Client c = registered(ca);
    RecordingSolver solver;
    auto chain = c.Obtain(Context(), "relay.example.test", NewKey().value().get(), solver);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().message(), "the challenge was not decided in two minutes");
    EXPECT_EQ(ca.count("POST", "/authz/1"), 1 + 62);
    EXPECT_EQ(solver.calls().size(), 2u);
  }
  {
    SCOPED_TRACE("order stays processing");
    FakeCA ca;
    OrderScript script;
    script.authz = [](int) { return "valid"; };
    script.afterFinalize = "processing";
    script.order = [](int) { return "processing"; };
    script.install(ca);
    Client c = registered(ca);
    RecordingSolver solver;
    auto chain = c.Obtain(Context(), "relay.example.test", NewKey().value().get(), solver);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().message(), "the order is processing");
    EXPECT_EQ(ca.count("POST", "/order/1"), 61);
  }
}

TEST(Obtain, CancelledWhileWaitingStillCleansUp) {
  FakeCA ca;
  OrderScript script;
  Context ctx = Context().withCancel();
  script.install(ca);
  Client c = registered(ca);
  c.Poll = std::chrono::seconds(30);  // the cancel must cut the pause short
  RecordingSolver solver;
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel();
  });
  auto chain = c.Obtain(ctx, "relay.example.test", NewKey().value().get(), solver);
  canceller.join();
  ASSERT_FALSE(chain);
  EXPECT_TRUE(Context::isCanceled(chain.error())) << chain.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(solver.calls().size(), 2u);
  EXPECT_TRUE(solver.calls()[1].starts_with("cleanup _acme-challenge.relay.example.test "));
}

TEST(Obtain, NeedsAnAccount) {
  Client c;
  c.Key = std::move(NewKey().value());
  RecordingSolver solver;
  auto chain = c.Obtain(Context(), "relay.example.test", c.Key.get(), solver);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(), "no account: Register first");
}

}  // namespace
}  // namespace nodra::acme
