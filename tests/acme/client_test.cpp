#include <gtest/gtest.h>

#include "acme/acme.h"
#include "acme/jose.h"
#include "acme_test_util.h"
#include "fake_ca.h"

namespace nodra::acme {
namespace {

using test::FakeCA;
using test::reply;
using test::Reply;
using test::Seen;

Client clientFor(const FakeCA& ca) {
  Client c;
  c.Directory = ca.url("/dir");
  c.Key = std::move(NewKey().value());
  return c;
}

std::string problemJSON(const std::string& type, const std::string& detail) {
  return R"({"type":")" + type + R"(","detail":")" + detail + R"(","status":400})";
}

Reply problemReply(int status, const std::string& type, const std::string& detail) {
  Reply r = reply(status, problemJSON(type, detail));
  r.contentType = "application/problem+json";
  return r;
}

// The last request the fake saw for path.
Seen last(const FakeCA& ca, const std::string& path) {
  Seen found;
  for (const Seen& s : ca.seen()) {
    if (s.path == path) found = s;
  }
  return found;
}

TEST(Client, SignsEveryRequestAsFlattenedJWS) {
  FakeCA ca;
  ca.on("/thing", [](const Seen&) { return reply(200, "{}"); });
  Client c = clientFor(ca);
  Context ctx;

  ASSERT_TRUE(c.Register(ctx, ""));
  EXPECT_EQ(c.kid(), ca.url("/acct/1"));
  // The directory answer carried nonce-1, the HEAD nonce-2.
  Seen account = last(ca, "/account");
  EXPECT_EQ(account.protectedHeader, R"({"alg":"ES256","jwk":)" + jwk(c.Key.get()) +
                                         R"(,"nonce":"nonce-2","url":")" + ca.url("/account") +
                                         R"("})");
  EXPECT_EQ(base64urlDecode(account.payload).value(), R"({"termsOfServiceAgreed":true})");
  EXPECT_TRUE(account.body.starts_with(R"({"payload":")")) << account.body;
  auto parsed = parseJSON(account.body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(writeJSON(*parsed), account.body);
  EXPECT_EQ(parsed->begin().key(), "payload");
  EXPECT_EQ(std::next(parsed->begin()).key(), "protected");
  EXPECT_TRUE(test::verifyES256(c.Key.get(),
                                base64url(account.protectedHeader) + "." + account.payload,
                                base64urlDecode(account.signature).value()));

  // Registering again looks the account up: no second directory fetch or
  // HEAD, since the last answer brought the next nonce.
  ASSERT_TRUE(c.Register(ctx, "ops@example.test"));
  EXPECT_EQ(base64urlDecode(last(ca, "/account").payload).value(),
            R"({"contact":["mailto:ops@example.test"],"termsOfServiceAgreed":true})");
  EXPECT_EQ(ca.count("GET", "/dir"), 1);
  EXPECT_EQ(ca.count("HEAD", "/nonce"), 1);

  ASSERT_TRUE(c.post(ctx, ca.url("/thing"), nullptr, false, nullptr));
  Seen asGet = last(ca, "/thing");
  EXPECT_EQ(asGet.payload, "");
  EXPECT_EQ(asGet.protectedHeader, R"({"alg":"ES256","kid":")" + ca.url("/acct/1") +
                                       R"(","nonce":"nonce-4","url":")" + ca.url("/thing") +
                                       R"("})");
  EXPECT_TRUE(test::verifyES256(c.Key.get(), base64url(asGet.protectedHeader) + ".",
                                base64urlDecode(asGet.signature).value()));

  nlohmann::json empty = nlohmann::json::object();
  ASSERT_TRUE(c.post(ctx, ca.url("/thing"), &empty, false, nullptr));
  EXPECT_EQ(last(ca, "/thing").payload, "e30");  // "{}"
}

TEST(Client, RetriesOnceAfterBadNonce) {
  struct Case {
    std::string name;
    bool secondBad;
  } cases[] = {{"bad then good", false}, {"bad twice", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCA ca;
    int calls = 0;
    ca.on("/thing", [&](const Seen&) {
      if (++calls == 1 || tc.secondBad) {
        Reply r = problemReply(400, std::string(kBadNonce), "try again");
        r.nonce = false;
        r.headers = {{"Replay-Nonce", "fresh-" + std::to_string(calls)}};
        return r;
      }
      return reply(200, R"({"ok":true})");
    });
    Client c = clientFor(ca);
    ASSERT_TRUE(c.Register(Context(), ""));
    Json out;
    auto resp = c.post(Context(), ca.url("/thing"), nullptr, false, &out);
    EXPECT_EQ(ca.count("POST", "/thing"), 2);
    // The retry signs with the nonce the refusal handed out.
    EXPECT_NE(last(ca, "/thing").protectedHeader.find(R"("nonce":"fresh-1")"), std::string::npos);
    if (tc.secondBad) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), "badNonce: try again");
      EXPECT_TRUE(resp.error().isKind(kBadNonce));
    } else {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(out, Json::parse(R"({"ok":true})"));
    }
    EXPECT_EQ(ca.count("HEAD", "/nonce"), 1);
  }
}

TEST(Client, AnswerWithoutNonceMakesTheNextRequestFetchOne) {
  FakeCA ca;
  ca.on("/quiet", [](const Seen&) {
    Reply r = reply(200, "{}");
    r.nonce = false;
    return r;
  });
  Client c = clientFor(ca);
  ASSERT_TRUE(c.Register(Context(), ""));
  ASSERT_TRUE(c.post(Context(), ca.url("/quiet"), nullptr, false, nullptr));
  EXPECT_EQ(ca.count("HEAD", "/nonce"), 1);
  ASSERT_TRUE(c.post(Context(), ca.url("/quiet"), nullptr, false, nullptr));
  EXPECT_EQ(ca.count("HEAD", "/nonce"), 2);
}

TEST(Client, RefusalsReadAsTheirProblem) {
  struct Case {
    std::string name;
    Reply answer;
    std::string error;
  } cases[] = {
      {"problem document", problemReply(403, "urn:ietf:params:acme:error:unauthorized", "no way"),
       "unauthorized: no way"},
      {"HTML page",
       [] {
         Reply r = reply(503, "<html>down</html>");
         r.contentType = "text/html";
         return r;
       }(),
       "503 Service Unavailable"},
      {"problem without a type", reply(404, "{}"), "404 Not Found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCA ca;
    ca.on("/thing", [&](const Seen&) { return tc.answer; });
    Client c = clientFor(ca);
    ASSERT_TRUE(c.Register(Context(), ""));
    auto resp = c.post(Context(), ca.url("/thing"), nullptr, false, nullptr);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), tc.error);
    EXPECT_EQ(ca.count("POST", "/thing"), 1);
  }
}

TEST(Client, RegisterAndDiscoverFailures) {
  struct Case {
    std::string name;
    std::string path;
    Reply answer;
    std::string error;
  } cases[] = {
      {"directory missing", "/dir", reply(404, "nope"),
       "the ACME directory answered 404 Not Found"},
      {"no nonce", "/nonce",
       [] {
         Reply r = reply(200, "");
         r.nonce = false;
         return r;
       }(),
       "making the account: the ACME server gave no nonce"},
      {"account refused", "/account",
       problemReply(403, "urn:ietf:params:acme:error:accountDoesNotExist", "who?"),
       "making the account: accountDoesNotExist: who?"},
      {"no account URL", "/account", reply(201, "{}"),
       "the ACME server did not say the account's address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCA ca;
    ca.on(tc.path, [&](const Seen&) { return tc.answer; });
    Client c = clientFor(ca);
    auto r = c.Register(Context(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.error);
    EXPECT_EQ(c.kid(), "");
  }
}

TEST(Client, SuccessBodies) {
  FakeCA ca;
  ca.on("/text", [](const Seen&) {
    Reply r = reply(200, R"({"status":"valid"})");
    r.contentType = "text/plain";
    return r;
  });
  // A CA that sends more than 1 MiB is cut off there, without an error.
  ca.on("/huge", [](const Seen&) {
    Reply r = reply(200, std::string(3 << 20, 'x'));
    r.contentType = "application/pem-certificate-chain";
    return r;
  });
  Client c = clientFor(ca);
  ASSERT_TRUE(c.Register(Context(), ""));

  Json out = Json{{"untouched", true}};
  auto text = c.post(Context(), ca.url("/text"), nullptr, false, &out);
  ASSERT_TRUE(text);
  EXPECT_EQ(out, (Json{{"untouched", true}}));

  auto huge = c.post(Context(), ca.url("/huge"), nullptr, false, &out);
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_EQ(huge->body.size(), 1u << 20);
}

}  // namespace
}  // namespace nodra::acme
