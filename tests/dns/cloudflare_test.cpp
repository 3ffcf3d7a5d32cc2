// The Cloudflare client against the fake API: what it sends, and how it
// judges every kind of answer.
#include "dns/cloudflare.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_cloudflare.h"

namespace nodra {
namespace {

using test::FakeCloudflare;
using Calls = std::vector<std::string>;

// kToken sees home.test and other.test but not lab.home.test; tok-both sees home.test and
// lab.home.test.
constexpr const char* kToken = "tok-home";

class CloudflareTest : public ::testing::Test {
 protected:
  // Each test starts with three zones, two tokens and a Visible stub that counts its calls and
  // fails with visibleError when that is set, so Present never waits on outside resolvers.
  void SetUp() override {
    homeID = fake.addZone("home.test");
    subID = fake.addZone("lab.home.test");
    otherID = fake.addZone("other.test");
    fake.addToken(kToken, {"home.test", "other.test"});
    fake.addToken("tok-both", {"home.test", "lab.home.test"});
    cf.Token = kToken;
    cf.API = fake.api();
    cf.Visible = [this](const Context&, const std::string&, const std::string&) -> Result<> {
      visibleCalls++;
      if (!visibleError.empty()) return fail(visibleError);
      return {};
    };
  }

  FakeCloudflare fake;
  Cloudflare cf;
  std::string homeID, subID, otherID;
  int visibleCalls = 0;
  std::string visibleError;
};

// The trailing dot is dropped from the queries; candidates run from the full name, dropping the
// leading label each time, and the search stops at the first zone found, so a.b.home.test takes
// three lookups and "test" alone is never asked.
TEST_F(CloudflareTest, ZoneSearchGoesFromMostSpecificAndSkipsTheLastLabel) {
  auto zone = cf.Zone(Context(), "a.b.home.test.");
  ASSERT_TRUE(zone) << zone.error().message();
  EXPECT_EQ(zone->id, homeID);
  EXPECT_EQ(zone->name, "home.test");
  EXPECT_EQ(fake.calls(), (Calls{"GET /zones?name=a.b.home.test", "GET /zones?name=b.home.test",
                                 "GET /zones?name=home.test"}));

  // The request carries the token and the JSON content type.
  auto req = fake.requests().front();
  EXPECT_EQ(req.token, kToken);
  EXPECT_EQ(req.contentType, "application/json");

  // With a token that sees the child zone too, the child wins.
  cf.Token = "tok-both";
  // Candidates are x.lab.home.test and then lab.home.test, which this token sees, so the child
  // zone is found before home.test is ever asked.
  zone = cf.Zone(Context(), "x.lab.home.test");
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->id, subID);
}

TEST_F(CloudflareTest, ZoneThatNoCandidateFindsIsTheSeesNoZoneError) {
  auto zone = cf.Zone(Context(), "x.nowhere.test.");
  ASSERT_FALSE(zone);
  // The error keeps the name exactly as passed, final dot included.
  EXPECT_EQ(zone.error().message(), "the token sees no zone that x.nowhere.test. is in");

  // The token sees home.test but not lab.home.test: the parent zone is found.
  fake.clearRequests();
  cf.Token = "tok-home";
  // kToken cannot see lab.home.test, so that lookup finds nothing and the next candidate,
  // home.test, is the zone.
  ASSERT_TRUE(cf.Zone(Context(), "lab.home.test"));

  // One label: not even a request.
  fake.clearRequests();
  // A name of one label yields no candidate at all, so the error comes without a request.
  zone = cf.Zone(Context(), "localhost");
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().message(), "the token sees no zone that localhost is in");
  EXPECT_TRUE(fake.calls().empty());
}

// An API failure on the first candidate is not taken as "no zone here": the search ends after that
// single request and returns the Cloudflare error.
TEST_F(CloudflareTest, ApiErrorDuringZoneSearchEndsItAtOnce) {
  cf.Token = "not-a-token";
  auto zone = cf.Zone(Context(), "a.b.home.test");
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().message(), "Cloudflare: Invalid access token");
  EXPECT_EQ(fake.calls(), (Calls{"GET /zones?name=a.b.home.test"}));
}

// The envelope's boolean success field decides, whatever the status: 422 or 503 with success true
// is success, 200 with success false fails with the messages joined by "; ", an empty errors list
// falls back to the status line, and a body with no usable envelope or a non-boolean success gives
// "Cloudflare answered" with the status.
TEST_F(CloudflareTest, EnvelopeDecidesNotTheStatus) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"success with a 4xx status", 422, R"({"success":true,"errors":[],"result":[]})", ""},
      {"success with a 5xx status", 503, R"({"success":true,"result":null})", ""},
      {"failure with a 200 status", 200,
       FakeCloudflare::failure({"Authentication error", "zone locked"}),
       "Cloudflare: Authentication error; zone locked"},
      {"failure without messages", 403, R"({"success":false,"errors":[]})",
       "Cloudflare: 403 Forbidden"},
      {"no envelope", 502, "<html>bad gateway</html>", "Cloudflare answered 502 Bad Gateway"},
      {"empty body", 500, "", "Cloudflare answered 500 Internal Server Error"},
      {"success of the wrong type", 200, R"({"success":"yes"})", "Cloudflare answered 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // failNext makes the next GET whose target contains /zones answer with this status and body.
    fake.failNext("GET", "/zones", c.status, c.body);
    Json result;
    // The body pointer is null for a GET, and the decoded result goes into result.
    auto r = cf.call(Context(), "GET", "/zones?name=home.test", nullptr, &result);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(CloudflareTest, ResultOfTheWrongShapeIsTheDecodingError) {
  // id arrives as a number where the client expects text, so decoding the result fails with the
  // JSON layer's message and no Cloudflare prefix.
  fake.failNext("GET", "/zones", 200, R"({"success":true,"result":[{"id":7,"name":"home.test"}]})");
  auto zone = cf.Zone(Context(), "home.test");
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().message(), "json: \"id\" is a number, not text");
}

TEST_F(CloudflareTest, TransportErrorIsReturnedUnchanged) {
  std::string api;
  {
    // The fake is destroyed at the end of this block, so its port no longer accepts connections
    // when the client tries it.
    FakeCloudflare gone;  // a port that was just closed
    api = gone.api();
  }
  cf.API = api;
  auto zone = cf.Zone(Context(), "home.test");
  ASSERT_FALSE(zone);
  // A transport error is prefixed with the method and full URL and never mentions Cloudflare,
  // which tells it apart from errors the API itself answered.
  EXPECT_TRUE(zone.error().message().starts_with("GET " + api + "/zones?name=home.test: "))
      << zone.error().message();
  EXPECT_EQ(zone.error().message().find("Cloudflare"), std::string::npos);
}

TEST_F(CloudflareTest, PresentMakesTheRecordAndCleanUpTakesItAway) {
  const std::string name = "_acme-challenge.relay.home.test";
  // Present searches the zone, looks for an existing TXT record, makes one with a 60 second TTL
  // and then calls Visible once.
  ASSERT_TRUE(cf.Present(Context(), name, "v<1>"));
  EXPECT_EQ(visibleCalls, 1);
  auto made = fake.records("TXT", name);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].content, "v<1>");
  EXPECT_EQ(made[0].ttl, 60);
  // The fourth request is the POST that makes the record.
  auto post = fake.requests()[3];
  EXPECT_EQ(post.method + " " + post.target, "POST /zones/" + homeID + "/dns_records");
  EXPECT_EQ(
      post.body,
      R"({"content":"v\u003c1\u003e","name":"_acme-challenge.relay.home.test","ttl":60,"type":"TXT"})");
  // The zone is searched for the name without the challenge label.
  EXPECT_EQ(fake.calls().front(), "GET /zones?name=relay.home.test");

  fake.clearRequests();
  ASSERT_TRUE(cf.CleanUp(Context(), name, "v<1>"));
  // CleanUp deletes by the record id Present remembered, so it sends one DELETE and no lookup.
  EXPECT_EQ(fake.calls(), (Calls{"DELETE /zones/" + homeID + "/dns_records/" + made[0].id}));
  EXPECT_TRUE(fake.records("TXT", name).empty());

  // Cleaned up already, or never presented: nothing is sent.
  fake.clearRequests();
  // A second CleanUp, a value never presented and a Cloudflare with no token or API all succeed
  // without a request, so CleanUp only acts on a record it remembers for that name and value.
  EXPECT_TRUE(cf.CleanUp(Context(), name, "v<1>"));
  EXPECT_TRUE(cf.CleanUp(Context(), name, "other"));
  EXPECT_TRUE(Cloudflare{}.CleanUp(Context(), name, "v"));
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(CloudflareTest, PresentReusesAnExistingQuotedRecord) {
  const std::string name = "_acme-challenge.home.test";
  // "\"other\"" matches nothing, while both "\"val\"" and "val" match the value val, quoted or
  // not.
  fake.addRecord("home.test", "TXT", name, "\"other\"");
  std::string first = fake.addRecord("home.test", "TXT", name, "\"val\"");
  std::string second = fake.addRecord("home.test", "TXT", name, "val");
  // A matching record already there is reused, so no POST is sent.
  ASSERT_TRUE(cf.Present(Context(), name, "val"));
  for (const auto& call : fake.calls()) EXPECT_FALSE(call.starts_with("POST")) << call;

  // The last matching record is the one remembered and taken away.
  ASSERT_TRUE(cf.CleanUp(Context(), name, "val"));
  auto left = fake.records("TXT", name);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].content, "\"other\"");
  EXPECT_EQ(left[1].id, first);
  (void)second;
}

TEST_F(CloudflareTest, PresentThatNeverShowsTakesItsRecordAwayEvenPastTheDeadline) {
  const std::string name = "_acme-challenge.relay.home.test";
  Context ctx = Context().withCancel();
  // Visible cancels the caller's context before failing; Present must still delete the record it
  // made, so that deletion cannot depend on the caller's context still being live.
  cf.Visible = [&](const Context& c, const std::string&, const std::string&) -> Result<> {
    ctx.cancel();  // the caller gives up while waiting
    // Visible receives the caller's context, so it sees the cancel at once.
    EXPECT_TRUE(c.done());
    return fail("the record did not show in Cloudflare's and Google's resolvers in three minutes");
  };
  auto r = cf.Present(ctx, name, "v1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the record did not show in Cloudflare's and Google's resolvers in three minutes");
  EXPECT_TRUE(fake.records("TXT", name).empty());
  EXPECT_TRUE(fake.calls().back().starts_with("DELETE "));
}

TEST_F(CloudflareTest, SetAddressMakesANewRecord) {
  // With no A record present, SetAddress posts one with the nodra-relay comment, proxied off and a
  // 300 second TTL.
  ASSERT_TRUE(cf.SetAddress(Context(), "a.home.test", "A", "192.0.2.1"));
  EXPECT_EQ(fake.calls().back(), "POST /zones/" + homeID + "/dns_records");
  EXPECT_EQ(
      fake.requests().back().body,
      R"({"comment":"nodra-relay","content":"192.0.2.1","name":"a.home.test","proxied":false,"ttl":300,"type":"A"})");
  auto made = fake.records("A", "a.home.test");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(made[0].proxied);
  // The third call is the record lookup that follows the two zone searches for a.home.test and
  // home.test.
  EXPECT_EQ(fake.calls()[2], "GET /zones/" + homeID + "/dns_records?type=A&name=a.home.test");
}

// An equal unproxied record anywhere in the list is success; an equal proxied one is the proxied
// error even when others follow; with no equal record, the first foreign one is named. No case
// writes anything.
TEST_F(CloudflareTest, SetAddressJudgesRecordsThatAreThere) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> present;  // content, proxied
    std::string error;                                  // empty: success
  };
  const Case cases[] = {
      {"equal record kept", {{"192.0.2.1", false}}, ""},
      {"equal record after a foreign one", {{"198.51.100.7", false}, {"192.0.2.1", false}}, ""},
      {"equal but proxied, even with others after it",
       {{"192.0.2.1", true}, {"198.51.100.7", false}},
       "a.home.test's A record is proxied by Cloudflare (the orange cloud); set it to DNS only"},
      {"foreign record never overwritten",
       {{"198.51.100.7", false}, {"203.0.113.9", true}},
       "a.home.test already has an A record, 198.51.100.7; take it away at Cloudflare first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fake, so records from one case never reach the next.
    FakeCloudflare api;
    api.addZone("home.test");
    api.addToken(kToken, {"home.test"});
    for (const auto& [content, proxied] : c.present) {
      api.addRecord("home.test", "A", "a.home.test", content, proxied);
    }
    auto before = api.records();
    cf.API = api.api();
    auto r = cf.SetAddress(Context(), "a.home.test", "A", "192.0.2.1");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // Only lookups: nothing is made, changed or removed.
    for (const auto& call : api.calls()) EXPECT_TRUE(call.starts_with("GET ")) << call;
    EXPECT_EQ(api.records().size(), before.size());
  }
}

// Every A record of the name holding exactly that address goes, proxied or not, in listed order;
// the foreign address and the AAAA record stay.
TEST_F(CloudflareTest, RemoveAddressTakesOnlyEqualRecords) {
  std::string mine1 = fake.addRecord("home.test", "A", "a.home.test", "192.0.2.1");
  std::string foreign = fake.addRecord("home.test", "A", "a.home.test", "198.51.100.7");
  std::string mine2 = fake.addRecord("home.test", "A", "a.home.test", "192.0.2.1", true);
  std::string aaaa = fake.addRecord("home.test", "AAAA", "a.home.test", "2001:db8::1");
  ASSERT_TRUE(cf.RemoveAddress(Context(), "a.home.test", "A", "192.0.2.1"));
  auto left = fake.records();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, foreign);
  EXPECT_EQ(left[1].id, aaaa);
  auto calls = fake.calls();
  EXPECT_EQ(calls[calls.size() - 2], "DELETE /zones/" + homeID + "/dns_records/" + mine1);
  EXPECT_EQ(calls.back(), "DELETE /zones/" + homeID + "/dns_records/" + mine2);

  // Nothing left to remove is no error.
  EXPECT_TRUE(cf.RemoveAddress(Context(), "a.home.test", "A", "192.0.2.1"));
}

// The API lists addresses in canonical form; however the relay's own was
// written, it is that record, and a new one goes in canonical form.
TEST_F(CloudflareTest, AddressesAreComparedAndSentCanonical) {
  std::string listed = fake.addRecord("home.test", "AAAA", "a.home.test", "2001:db8::1");
  // 2001:DB8:0::1 is the same address as the listed 2001:db8::1 in canonical form, so SetAddress
  // finds the record and only looks up.
  ASSERT_TRUE(cf.SetAddress(Context(), "a.home.test", "AAAA", "2001:DB8:0::1"));
  for (const auto& call : fake.calls()) EXPECT_TRUE(call.starts_with("GET ")) << call;

  ASSERT_TRUE(cf.RemoveAddress(Context(), "a.home.test", "AAAA", "2001:0db8::0001"));
  EXPECT_EQ(fake.calls().back(), "DELETE /zones/" + homeID + "/dns_records/" + listed);
  EXPECT_TRUE(fake.records().empty());

  ASSERT_TRUE(cf.SetAddress(Context(), "b.home.test", "A", "::ffff:192.0.2.1"));
  auto made = fake.records("A", "b.home.test");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].content, "192.0.2.1");
}

// Two records match, and the first DELETE fails: the error comes back at once, only one DELETE is
// sent and both records remain.
TEST_F(CloudflareTest, RemoveAddressStopsAtTheFirstFailingDelete) {
  fake.addRecord("home.test", "A", "a.home.test", "192.0.2.1");
  fake.addRecord("home.test", "A", "a.home.test", "192.0.2.1", true);
  fake.failNext("DELETE", "/dns_records/", 500, FakeCloudflare::failure({"internal error"}));
  auto r = cf.RemoveAddress(Context(), "a.home.test", "A", "192.0.2.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cloudflare: internal error");
  EXPECT_EQ(fake.records().size(), 2u);
  EXPECT_TRUE(fake.calls().back().starts_with("DELETE "));
  auto calls = fake.calls();
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("DELETE"); }),
      1);
}

// In a set of relays, a record that holds any member's address is the set's
// own: the member that takes a name over moves it rather than adding its own
// beside it.
// MoveAddress, and AddAddress (add) for the relay's own name, which holds
// every member's address.
TEST_F(CloudflareTest, MoveAddressTakesOverTheSetsRecords) {
  const std::string foreign =
      "a.home.test already has an A record, 198.51.100.7; take it away at Cloudflare first";
  const std::string proxied =
      "a.home.test's A record is proxied by Cloudflare (the orange cloud); set it to DNS only";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> present;  // a.home.test's A records: content, proxied
    std::string content = "192.0.2.1";
    std::vector<std::string> ours = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
    std::string error;  // empty: success
    // Writes are listed in the order sent, so the cases also fix the order of PATCH, POST and
    // DELETE.
    Calls writes;       // "METHOD #i BODY", #i naming the i-th present record
    Calls after;        // a.home.test's A records: "#i content [proxied]", "new" for one made
    bool add = false;   // AddAddress instead
  };
  // In short: a foreign record or a proxied one that would be kept or changed stops everything
  // before any write; otherwise one record at the content is kept, or else the first of ours is
  // patched, or a new one is made when none exists, and the rest of ours go.
  const Case cases[] = {
      {.name = "one at content stays, the others of ours go, proxied or not",
       .present = {{"192.0.2.2", true}, {"192.0.2.1", false}, {"192.0.2.3", false}},
       .writes = {"DELETE #0", "DELETE #2"},
       .after = {"#1 192.0.2.1"}},
      {.name = "one of ours is changed in place",
       .present = {{"192.0.2.2", false}},
       .writes = {R"(PATCH #0 {"content":"192.0.2.1"})"},
       .after = {"#0 192.0.2.1"}},
      {.name = "of several, the first is changed and the rest go, content not among ours",
       .present = {{"192.0.2.3", false}, {"192.0.2.2", false}},
       .ours = {"192.0.2.2", "192.0.2.3"},
       .writes = {R"(PATCH #0 {"content":"192.0.2.1"})", "DELETE #1"},
       .after = {"#0 192.0.2.1"}},
      {.name = "compared and sent in canonical form",
       .present = {{"192.0.2.2", false}},
       .content = "::ffff:192.0.2.1",
       .ours = {"::ffff:192.0.2.2", "2001:db8::2"},
       .writes = {R"(PATCH #0 {"content":"192.0.2.1"})"},
       .after = {"#0 192.0.2.1"}},
      {.name = "none at all: made as SetAddress makes it",
       .writes =
           {R"(POST {"comment":"nodra-relay","content":"192.0.2.1","name":"a.home.test","proxied":false,"ttl":300,"type":"A"})"},
       .after = {"new 192.0.2.1"}},
      {.name = "a foreign record stops it",
       .present = {{"192.0.2.2", false}, {"198.51.100.7", false}},
       .error = foreign,
       .after = {"#0 192.0.2.2", "#1 198.51.100.7"}},
      {.name = "a foreign record stops it beside one at content",
       .present = {{"192.0.2.1", false}, {"198.51.100.7", false}, {"192.0.2.3", false}},
       .error = foreign,
       .after = {"#0 192.0.2.1", "#1 198.51.100.7", "#2 192.0.2.3"}},
      {.name = "the one at content is proxied",
       .present = {{"192.0.2.1", true}, {"192.0.2.2", false}},
       .error = proxied,
       .after = {"#0 192.0.2.1 proxied", "#1 192.0.2.2"}},
      {.name = "the one to change is proxied",
       .present = {{"192.0.2.2", true}, {"192.0.2.3", false}},
       .error = proxied,
       .after = {"#0 192.0.2.2 proxied", "#1 192.0.2.3"}},
      {.name = "added beside the set's others",
       .present = {{"192.0.2.2", false}, {"192.0.2.3", true}},
       .writes =
           {R"(POST {"comment":"nodra-relay","content":"192.0.2.1","name":"a.home.test","proxied":false,"ttl":300,"type":"A"})"},
       .after = {"#0 192.0.2.2", "#1 192.0.2.3 proxied", "new 192.0.2.1"},
       .add = true},
      {.name = "added: one at content stays",
       .present = {{"192.0.2.1", false}, {"192.0.2.2", false}},
       .after = {"#0 192.0.2.1", "#1 192.0.2.2"},
       .add = true},
      {.name = "added: a foreign record stops it",
       .present = {{"192.0.2.2", false}, {"198.51.100.7", false}},
       .error = foreign,
       .after = {"#0 192.0.2.2", "#1 198.51.100.7"},
       .add = true},
      {.name = "added: the one at content is proxied",
       .present = {{"192.0.2.1", true}},
       .error = proxied,
       .after = {"#0 192.0.2.1 proxied"},
       .add = true},
  };
  // Each case gets a fresh fake with two bystanders holding a set address, an AAAA record of the
  // same name and an A record of another name, which must come through untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloudflare api;
    api.addZone("home.test");
    api.addToken(kToken, {"home.test"});
    // Records of the set's addresses under another type or name are no concern.
    api.addRecord("home.test", "AAAA", "a.home.test", "2001:db8::2");
    api.addRecord("home.test", "A", "b.home.test", "192.0.2.2");
    auto bystanders = api.records();
    std::vector<std::string> ids;
    for (const auto& [content, proxy] : c.present) {
      ids.push_back(api.addRecord("home.test", "A", "a.home.test", content, proxy));
    }
    // Maps a record id to its position in the case's present list, or to "new" for one the client
    // made.
    auto named = [&](const std::string& id) {
      auto at = std::find(ids.begin(), ids.end(), id);
      return at == ids.end() ? std::string("new") : "#" + std::to_string(at - ids.begin());
    };

    cf.API = api.api();
    auto r = c.add ? cf.AddAddress(Context(), "a.home.test", "A", c.content, c.ours)
                   : cf.MoveAddress(Context(), "a.home.test", "A", c.content, c.ours);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    Calls writes;
    for (const auto& req : api.requests()) {
      if (req.method == "GET") continue;
      std::string line = req.method;
      // POSTs go to the collection and carry no id; PATCH and DELETE targets end in the record id,
      // which is replaced by its #i name.
      if (!req.target.ends_with("/dns_records")) {
        line += " " + named(req.target.substr(req.target.rfind('/') + 1));
      }
      if (!req.body.empty()) line += " " + req.body;
      writes.push_back(line);
    }
    EXPECT_EQ(writes, c.writes);
    Calls after;
    for (const auto& rec : api.records("A", "a.home.test")) {
      after.push_back(named(rec.id) + " " + rec.content + (rec.proxied ? " proxied" : ""));
    }
    EXPECT_EQ(after, c.after);
    auto left = api.records();
    // Each bystander must still exist with the same id and content, so the client never deleted or
    // patched it.
    for (const auto& b : bystanders) {
      EXPECT_TRUE(
          std::any_of(left.begin(), left.end(),
                      [&](const auto& rec) { return rec.id == b.id && rec.content == b.content; }))
          << b.type << " " << b.name;
    }
  }
}

// The record is changed before the others go, so a change that fails leaves
// the name resolving as it did.
TEST_F(CloudflareTest, MoveAddressThatCannotChangeTheRecordDeletesNothing) {
  fake.addRecord("home.test", "A", "a.home.test", "192.0.2.2");
  fake.addRecord("home.test", "A", "a.home.test", "192.0.2.3");
  // The PATCH of the first record fails, so the DELETE of the second never follows and both
  // records keep their addresses.
  fake.failNext("PATCH", "/dns_records/", 500, FakeCloudflare::failure({"internal error"}));
  auto r = cf.MoveAddress(Context(), "a.home.test", "A", "192.0.2.1",
                          {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cloudflare: internal error");
  EXPECT_EQ(fake.records("A", "a.home.test").size(), 2u);
  EXPECT_TRUE(fake.calls().back().starts_with("PATCH ")) << fake.calls().back();
}

TEST_F(CloudflareTest, RemoveAddressesTakesEveryOneOfThem) {
  fake.addRecord("home.test", "A", "a.home.test", "192.0.2.1");
  std::string foreign = fake.addRecord("home.test", "A", "a.home.test", "198.51.100.7");
  fake.addRecord("home.test", "A", "a.home.test", "192.0.2.2", true);
  std::string notListed = fake.addRecord("home.test", "A", "a.home.test", "192.0.2.3");
  std::string aaaa = fake.addRecord("home.test", "AAAA", "a.home.test", "2001:db8::1");
  std::string otherName = fake.addRecord("home.test", "A", "b.home.test", "192.0.2.1");
  const std::vector<std::string> set = {"192.0.2.1", "::ffff:192.0.2.2", "2001:db8::1",
                                        "192.0.2.9"};
  ASSERT_TRUE(cf.RemoveAddresses(Context(), "a.home.test", "A", set));
  std::vector<std::string> left;
  for (const auto& rec : fake.records()) left.push_back(rec.id);
  EXPECT_EQ(left, (std::vector<std::string>{foreign, notListed, aaaa, otherName}));

  // Nothing left to remove is no error, and nothing to remove asks nothing.
  fake.clearRequests();
  EXPECT_TRUE(cf.RemoveAddresses(Context(), "a.home.test", "A", set));
  // Run again with the same set and with an empty one, both succeed, and every call made is a
  // lookup.
  EXPECT_TRUE(cf.RemoveAddresses(Context(), "a.home.test", "A", {}));
  for (const auto& call : fake.calls()) EXPECT_TRUE(call.starts_with("GET ")) << call;
  EXPECT_EQ(fake.records().size(), 4u);
}

// The fake API changes what a PATCH names and keeps the rest, as Cloudflare
// does; the tests above rely on it.
TEST_F(CloudflareTest, FakeApiChangesARecordInPlace) {
  // The first record is proxied with the fake's TTL of 1, so the test can show that a PATCH keeps
  // both.
  std::string id = fake.addRecord("home.test", "A", "a.home.test", "192.0.2.2", true);
  fake.addRecord("home.test", "A", "a.home.test", "192.0.2.3");
  const std::string path = "/zones/" + homeID + "/dns_records/";
  struct Case {
    std::string name, target;
    Json body;
    std::string error;  // empty: success
  };
  // Each failing case changes nothing; only the last one patches the record.
  const Case cases[] = {
      {"unknown record",
       path + "0123",
       {{"content", "192.0.2.1"}},
       "Cloudflare: Record does not exist."},
      {"another zone's path",
       "/zones/" + otherID + "/dns_records/" + id,
       {{"content", "192.0.2.1"}},
       "Cloudflare: Record does not exist."},
      {"no address",
       path + id,
       {{"content", "192.0.2"}},
       "Cloudflare: Content for A record is invalid."},
      {"the same as another",
       path + id,
       {{"content", "192.0.2.3"}},
       "Cloudflare: An identical record already exists."},
      {"content alone", path + id, {{"content", "192.0.2.1"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json result;
    auto r = cf.call(Context(), "PATCH", c.target, &c.body, &result);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // The answer is the whole changed record: same id, new content, proxied still set.
    EXPECT_EQ(result.value("id", ""), id);
    EXPECT_EQ(result.value("content", ""), "192.0.2.1");
    EXPECT_EQ(result.value("proxied", false), true);
  }
  auto held = fake.records("A", "a.home.test");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].id, id);
  EXPECT_EQ(held[0].content, "192.0.2.1");
  EXPECT_TRUE(held[0].proxied);
  EXPECT_EQ(held[0].ttl, 1);
}

// A context cancelled before the call gives an error that Context::isCanceled recognises, and no
// request reaches the fake.
TEST_F(CloudflareTest, CancelledContextStopsTheRequest) {
  Context ctx = Context().withCancel();
  ctx.cancel();
  auto zone = cf.Zone(ctx, "home.test");
  ASSERT_FALSE(zone);
  EXPECT_TRUE(Context::isCanceled(zone.error()));
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace nodra
