// The gateway's forms, from answers etcd 3.4 gave on this machine.
#include "etcd/codec.h"

#include <gtest/gtest.h>

#include "etcd/endpoint.h"

namespace nodra::etcd {
namespace {

// Builds a 256-byte string holding each byte value from 0 to 255 once, in order. Round trips
// through it cover NUL and the high bytes, which a signed char stores as negative numbers.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; i++) s += static_cast<char>(i);
  return s;
}

// Each case is checked both ways: encoding must give exactly the padded text, and decoding that
// text must give the bytes back. Inputs of one, two and three bytes show two, one and zero '='
// signs of padding.
TEST(EtcdCodec, Base64) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\0", 1), "AA=="},
      {std::string("\0\xff\xfe", 3), "AP/+"},
      {"/nodra-relay/groups/a", "L25vZHJhLXJlbGF5L2dyb3Vwcy9h"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64(c.bytes), c.text);
    EXPECT_EQ(unbase64(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(unbase64(base64(allBytes())), allBytes());
  // Each of these must be refused rather than decoded loosely: short padding, too much padding,
  // data after the padding, whitespace inside, the '-' and '_' of the URL-safe alphabet, padding
  // at the start, and a character after '='. Refusal is std::nullopt, which stays distinct from
  // the empty string that "" decodes to.
  for (std::string bad : {"YQ=", "Y===", "YQ==YQ==", "Y Q=", "YQ\n==", "YW-_", "=YQ=", "YQ=a"}) {
    EXPECT_EQ(unbase64(bad), std::nullopt) << bad;
  }
}

// prefixEnd gives the range end just past every key that starts with the prefix. It drops trailing
// 0xff bytes and raises the last remaining byte by one, so "/nodra-relay/" ends at "/nodra-relay0"
// ('/' plus one is '0'), and "a\xfe\xff" becomes "a\xff". When no byte is left, as with "\xff\xff"
// or the empty prefix, the result is a single NUL byte.
TEST(EtcdCodec, PrefixEnd) {
  struct Case {
    std::string prefix, end;
  } cases[] = {
      {"a", "b"},
      {"/nodra-relay/", "/nodra-relay0"},
      {"groups/a/", "groups/a0"},
      {std::string("a\xff", 2), "b"},
      {std::string("a\xfe\xff", 3), std::string("a\xff", 2)},
      {std::string("\xff\xff", 2), std::string("\0", 1)},
      {"", std::string("\0", 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixEnd(c.prefix), c.end) << c.prefix;
}

// What the decoder makes of what was written; a failure fails the test.
template <typename Decoder, typename Written>
auto again(Decoder decode, const Written& written) {
  auto r = decode(written);
  // EXPECT_TRUE records the failure but lets the test continue, so the next line must still return
  // a value.
  EXPECT_TRUE(r) << r.error().message();
  // On failure this returns a default-constructed value of the decoder's result type, so the
  // caller's equality check fails as well.
  return r.value_or(typename decltype(r)::value_type{});
}

// What etcd sent, decoded, and written back in etcd's form (zeros left out)
// reads the same again.
TEST(EtcdCodec, AnswersAsEtcdWritesThem) {
  // This is the header as etcd's JSON gateway writes it, with 64-bit numbers as quoted strings.
  // Both IDs exceed the int64 maximum, so Header must hold them unsigned, as the u suffixes below
  // show.
  constexpr const char* header =
      R"("header":{"cluster_id":"15118495548433857066","member_id":"13668033151171901709",)"
      R"("revision":"4","raft_term":"2"})";
  auto range = parseJSON(std::string("{") + header +
                         R"(,"kvs":[{"key":"YQ==","create_revision":"2","mod_revision":"3",)"
                         R"("version":"2","value":"AP8=","lease":"7587877"}],"count":"1"})");
  ASSERT_TRUE(range);
  auto r = decodeRange(*range);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->header, (Header{15118495548433857066u, 13668033151171901709u, 4, 2}));
  ASSERT_EQ(r->kvs.size(), 1u);
  EXPECT_EQ(r->kvs[0], (KeyValue{"a", 2, 3, 2, std::string("\0\xff", 2), 7587877}));
  EXPECT_EQ(r->count, 1);
  // An answer without "more" reads as false.
  EXPECT_FALSE(r->more);
  // Encoding the decoded answer and decoding it again must give an equal value, which covers both
  // directions of the codec.
  EXPECT_EQ(again(decodeRange, encode(*r)), *r);

  // A missing key: the header alone. Numbers as JSON numbers read too.
  auto missing = decodeRange(Json::parse(R"({"header":{"revision":9},"count":0})"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->kvs.empty());
  EXPECT_EQ(missing->header.revision, 9);
  // On writing, the zero count and the empty kvs are left out, and the revision that was read as a
  // bare number comes back quoted.
  EXPECT_EQ(writeJSON(encode(*missing)), R"({"header":{"revision":"9"}})");

  // Each entry of "responses" is an object whose single key names its kind. The entries decode in
  // order into the PutResponse, RangeResponse and DeleteResponse alternatives.
  auto txn = decodeTxn(Json::parse(
      std::string("{") + header +
      R"(,"succeeded":true,"responses":[{"response_put":{"header":{"revision":"4"}}},)"
      R"({"response_range":{"header":{"revision":"4"},"kvs":[{"key":"YQ==",)"
      R"("create_revision":"4","mod_revision":"4","version":"1","value":"Mg=="}],"count":"1"}},)"
      R"({"response_delete_range":{"header":{"revision":"4"},"deleted":"2"}}]})"));
  ASSERT_TRUE(txn) << txn.error().message();
  EXPECT_TRUE(txn->succeeded);
  ASSERT_EQ(txn->responses.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<PutResponse>(txn->responses[0]));
  EXPECT_EQ(std::get<RangeResponse>(txn->responses[1]).kvs.at(0).value, "2");
  EXPECT_EQ(std::get<DeleteResponse>(txn->responses[2]).deleted, 2);
  EXPECT_EQ(again(decodeTxn, encode(*txn)), *txn);
  // A failed compare leaves "succeeded" out.
  auto failed = decodeTxn(Json::parse(std::string("{") + header + "}"));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->succeeded);

  // A lease that has ended: TTL -1, grantedTTL left out.
  auto ttl = decodeLeaseTimeToLive(
      Json::parse(std::string("{") + header + R"(,"ID":"4111120714145153036","TTL":"-1"})"));
  ASSERT_TRUE(ttl);
  // The ID, then TTL -1; the grantedTTL that the answer leaves out reads as 0.
  EXPECT_EQ(*ttl, (LeaseStatus{4111120714145153036, -1, 0, {}}));
}

// Each line is one JSON object holding either "result" or "error". Each case is decoded and
// compared, then encoded, written and decoded again. In the events, a missing "type" means PUT,
// and a DELETE's kv carries only its key and mod_revision, so its other fields read as zero.
// "prev_kv" becomes the optional previous value, and a put without "value" has an empty value.
TEST(EtcdCodec, WatchLines) {
  struct Case {
    std::string name, line;
    WatchMessage want;
  } cases[] = {
      {"created",
       R"({"result":{"header":{"revision":"4","raft_term":"2"},"created":true}})",
       {.header = {.revision = 4, .raftTerm = 2}, .created = true}},
      {"a put, a delete with its previous value, a put of nothing",
       R"({"result":{"header":{"revision":"6"},"events":[)"
       R"({"kv":{"key":"YQ==","create_revision":"2","mod_revision":"2","version":"1","value":"MQ=="}},)"
       R"({"type":"DELETE","kv":{"key":"YQ==","mod_revision":"3"},"prev_kv":{"key":"YQ==",)"
       R"("create_revision":"2","mod_revision":"2","version":"1","value":"MQ==","lease":"5"}},)"
       R"({"kv":{"key":"YQ==","create_revision":"4","mod_revision":"6","version":"3"}}]}})",
       {.header = {.revision = 6},
        .events = {{Event::Type::Put, {"a", 2, 2, 1, "1", 0}, std::nullopt},
                   {Event::Type::Delete, {"a", 0, 3, 0, "", 0}, KeyValue{"a", 2, 2, 1, "1", 5}},
                   {Event::Type::Put, {"a", 4, 6, 3, "", 0}, std::nullopt}}}},
      {"progress: a header alone",
       R"({"result":{"header":{"revision":"12"}}})",
       {.header = {.revision = 12}}},
      // The history is gone: no revision in the header.
      {"canceled",
       R"({"result":{"header":{"raft_term":"2"},"canceled":true,"compact_revision":"5"}})",
       {.header = {.raftTerm = 2}, .canceled = true, .compactRevision = 5}},
      {"the stream's error",
       R"({"error":{"grpc_code":14,"http_code":503,"message":"etcdserver: no leader",)"
       R"("http_status":"Service Unavailable"}})",
       {.error = StreamError{14, "etcdserver: no leader"}}},
  };
  for (const Case& c : cases) {
    auto m = decodeWatchLine(c.line);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(*m, c.want) << c.name;
    EXPECT_EQ(again(decodeWatchLine, writeJSON(encode(*m))), *m) << c.name;
  }
}

// Every refusal names the field and what is wrong with it. The third revision is one past the
// int64 maximum of 9223372036854775807, so an overflowing quoted number is refused in the same
// words as text. Cut-off JSON gets the parser's own message.
TEST(EtcdCodec, WrongAnswersSayWhatIsWrong) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"result":{"header":{"revision":true}}})", R"(json: "revision" is not a whole number)"},
      {R"({"result":{"header":{"revision":"12x"}}})", R"(json: "revision" is not a whole number)"},
      {R"({"result":{"header":{"revision":"9223372036854775808"}}})",
       R"(json: "revision" is not a whole number)"},
      {R"({"result":{"events":[{"kv":{"key":"YQ="}}]}})", R"(json: "key" is not base64)"},
      {R"({"result":{"events":[{"type":"PATCH"}]}})",
       R"(json: "type" is not PUT or DELETE but PATCH)"},
      {R"({"result":{"events":{}}})", R"(json: "events" is an object, not a list)"},
      {R"({"result":{"events":[7]}})", "json: an event is not an object"},
      {R"({"result":[]})", R"(json: "result" is not an object)"},
      {R"({"header":{}})", "json: a stream line with neither result nor error"},
      {R"([1])", "json: the answer is not an object"},
      {R"({"result":)", "invalid JSON"},
  };
  for (const Case& c : cases) {
    auto m = decodeWatchLine(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_EQ(m.error().message(), c.want) << c.line;
  }
}

// Lines come whole whatever the pieces they arrive in; one over the cap
// ends the stream.
TEST(EtcdCodec, LineSplitter) {
  // This stream holds an empty line, a CRLF line and an unterminated tail. Every piece size from 1
  // byte to the whole stream is tried, so each split point is crossed, including the one between
  // '\r' and '\n'.
  const std::string stream = "first\n\nsecond\r\nthird line\nrest";
  for (size_t piece = 1; piece <= stream.size(); piece++) {
    LineSplitter lines(10);
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      auto more = lines.feed(stream.substr(at, piece), [&](std::string_view line) {
        got.emplace_back(line);
        return true;
      });
      ASSERT_TRUE(more) << piece << ": " << more.error().message();
    }
    // The empty line is never passed on, the '\r' is stripped, and "third line" is exactly 10
    // bytes, so a line may be as long as the cap.
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "third line"})) << piece;
    // "rest" has no newline yet, so it stays buffered rather than being delivered.
    EXPECT_EQ(lines.rest(), "rest") << piece;
  }

  // There are three ways past the cap of 10. The first is 11 bytes and then a newline. The second
  // is 11 bytes with no newline, refused before the line ends. The third is 10 bytes plus "\r\n",
  // where the '\r' counts toward the cap. The leading "ok\n" shows that earlier lines do not add
  // to the count.
  for (const std::string& over :
       {std::string(11, 'x') + "\n", std::string(11, 'x'), std::string(10, 'x') + "\r\n"}) {
    LineSplitter lines(10);
    auto more = lines.feed("ok\n" + over, [](std::string_view) { return true; });
    ASSERT_FALSE(more) << over;
    EXPECT_EQ(more.error().message(), "etcd sent a line longer than 10 bytes");
  }

  // false from the receiver stops at that line.
  LineSplitter lines(10);
  int seen = 0;
  // The receiver returns true for "a" (seen becomes 1) and false for "b" (seen becomes 2). feed
  // then returns false and "c" is never delivered.
  auto more = lines.feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; });
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_EQ(seen, 2);
}

// Accepted forms are normalized: the scheme and host are lowercased, one trailing slash is dropped
// and IPv6 is compressed. Loopback covers 127.x, ::1 and localhost, and literal means the host is
// an address. Refused forms are IPv4-mapped IPv6, a missing port, an empty host, an empty label, a
// query, a double slash and the unix scheme.
TEST(EtcdEndpoint, Forms) {
  struct Case {
    std::string text;
    std::string url;  // empty: refused
    bool loopback = false, literal = false;
  } cases[] = {
      {"https://10.0.0.1:2379", "https://10.0.0.1:2379", false, true},
      {"HTTPS://Etcd.Example.com:2379/", "https://etcd.example.com:2379"},
      {"http://127.0.0.2:1", "http://127.0.0.2:1", true, true},
      {"http://localhost:65535", "http://localhost:65535", true, false},
      {"https://[::1]:2379", "https://[::1]:2379", true, true},
      {"https://[2001:DB8:0::1]:2379", "https://[2001:db8::1]:2379", false, true},
      {"https://[::ffff:10.0.0.1]:2379", ""},
      {"https://10.0.0.1", ""},
      {"https://:2379", ""},
      {"https://a..b:2379", ""},
      {"https://10.0.0.1:2379?x", ""},
      {"https://10.0.0.1:2379//", ""},
      {"unix:///run/etcd.sock", ""},
  };
  for (const Case& c : cases) {
    auto e = parseEndpoint(c.text);
    if (c.url.empty()) {
      EXPECT_EQ(e, std::nullopt) << c.text;
      continue;
    }
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->url, c.url);
    EXPECT_EQ(e->loopback, c.loopback) << c.text;
    EXPECT_EQ(e->literal, c.literal) << c.text;
  }
  // The pin is host:port followed by the addresses joined by commas, with IPv6 addresses in
  // brackets.
  EXPECT_EQ(pinFor(*parseEndpoint("https://etcd.test:2379"), {"127.0.0.1", "::1"}),
            "etcd.test:2379:127.0.0.1,[::1]");
}

}  // namespace
}  // namespace nodra::etcd
