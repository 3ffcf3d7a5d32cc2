/*
 * Checks the relay's line messages both ways: encodeLine must write compact JSON ending in a
 * newline, escaping <, > and &, and leaving out fields that are unset (an empty Op is still
 * written), while decodeLine must read keys without regard to case, skip unknown keys and accept a
 * trailing CRLF. Every malformed line must be refused.
 */
#include "relay/messages.h"

#include <gtest/gtest.h>

namespace nodra::relay {
namespace {

TEST(Messages, WrittenForms) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {encodeLine(Reply{.OK = true}), "{\"ok\":true}\n"},
      {encodeLine(Reply{.Problem = "no <such> & thing"}),
       "{\"problem\":\"no \\u003csuch\\u003e \\u0026 thing\"}\n"},
      {encodeLine(Reply{.OK = true, .Name = "a.b.test", .Nodras = {}, .Held = "off"}),
       "{\"ok\":true,\"name\":\"a.b.test\",\"held\":\"off\"}\n"},
      {encodeLine(Reply{.OK = true, .Nodras = {{"a.test", "ab"}, {"b.test", ""}}}),
       "{\"ok\":true,\"nodras\":[{\"name\":\"a.test\",\"fingerprint\":\"ab\"},"
       "{\"name\":\"b.test\",\"fingerprint\":\"\"}]}\n"},
      {encodeLine(Open{.Ping = true}), "{\"ping\":true}\n"},
      {encodeLine(Open{.Open = "00ff", .Kind = "outside", .From = "[::1]:5"}),
       "{\"open\":\"00ff\",\"kind\":\"outside\",\"from\":\"[::1]:5\"}\n"},
      {encodeLine(Hello{.Op = "nodras"}), "{\"op\":\"nodras\"}\n"},
      {encodeLine(Hello{.Op = ""}), "{\"op\":\"\"}\n"},
      {encodeLine(Hello{.Op = "control", .Name = "x.test", .Outside = true}),
       "{\"op\":\"control\",\"name\":\"x.test\",\"outside\":true}\n"},
      {encodeLine(Say{.Block = "1.2.3.4", .Until = -5}), "{\"block\":\"1.2.3.4\",\"until\":-5}\n"},
  };
  // Whole lines are compared, so field order and the final newline are part of each expected form.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Messages, Reading) {
  Hello h;
  // The keys differ from the fields only in case, and "extra" holds an array that is simply
  // ignored.
  ASSERT_TRUE(decodeLine("{\"OP\":\"join\",\"Code\":\"c\",\"nAmE\":\"n\",\"extra\":[1]}\r\n", h));
  EXPECT_EQ(h.Op, "join");
  EXPECT_EQ(h.Code, "c");
  EXPECT_EQ(h.Name, "n");

  // An exact key wins over one that matches only without regard to case.
  Hello e;
  ASSERT_TRUE(decodeLine("{\"op\":\"a\",\"OP\":\"b\"}\n", e));
  EXPECT_EQ(e.Op, "a");

  Hello kept{.Op = "kept"};
  // A JSON null is accepted but sets no field.
  ASSERT_TRUE(decodeLine("null\n", kept));
  EXPECT_EQ(kept.Op, "kept");

  Say s;
  // Keys may come in any order.
  ASSERT_TRUE(decodeLine("{\"until\":1700000000,\"block\":\"::1\"}\n", s));
  EXPECT_EQ(s.Until, 1700000000);

  Reply r;
  ASSERT_TRUE(decodeLine("{\"ok\":true,\"nodras\":[{\"name\":\"a\",\"fingerprint\":\"f\"}]}", r));
  ASSERT_EQ(r.Nodras.size(), 1u);
  EXPECT_EQ(r.Nodras[0].Fingerprint, "f");

  const char* bad[] = {
      "{\"op\":true}\n",              // wrong type
      "{\"outside\":\"yes\"}\n",      // a string for a boolean
      "{\"op\":\"a\"} {\"op\":\"b\"}\n",  // a second value
      "op=join\n",                    // not JSON
      "[\"join\"]\n",                 // not an object
      "\n",                           // nothing
  };
  for (const char* line : bad) {
    // Each bad line gets a fresh Hello, so one refusal cannot affect the next.
    Hello x;
    EXPECT_FALSE(decodeLine(line, x)) << line;
  }
  Say frac;
  // A fraction is refused for the integer Until, not rounded.
  EXPECT_FALSE(decodeLine("{\"until\":1.5}", frac));
}

}  // namespace
}  // namespace nodra::relay
