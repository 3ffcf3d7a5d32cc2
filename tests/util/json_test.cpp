/*
 * Tests writeJSON output and escaping, parse round trips, and the read helpers' key matching, null
 * handling and type checks.
 */
#include "util/json.h"

#include <gtest/gtest.h>

namespace nodra {
namespace {

TEST(JsonForm, WritesEscapesAndKeepsKeyOrder) {
  Json v;
  v["zeta"] = "<a & b>";
  v["alpha"] = std::string("line\u2028sep");
  v["list"] = Json::array();
  EXPECT_EQ(writeJSON(v), R"({"zeta":"\u003ca \u0026 b\u003e","alpha":"line\u2028sep","list":[]})");
  EXPECT_EQ(writeJSON(v, 2),
            "{\n  \"zeta\": \"\\u003ca \\u0026 b\\u003e\",\n"
            "  \"alpha\": \"line\\u2028sep\",\n  \"list\": []\n}");
}

TEST(JsonForm, EscapedTextReadsBackUnchanged) {
  Json v;
  v["s"] = "<tag>&amp;\u2029";
  // The escapes parse back to the original characters.
  auto back = parseJSON(writeJSON(v, 2));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["s"], v["s"]);
}

// An exact key wins over one that differs only in case; "other" still finds "Other"; a null value
// returns true and leaves the target unchanged.
TEST(JsonRead, MatchesExactKeyFirstThenWithoutCase) {
  auto v = parseJSON(R"({"NAME":"folded","name":"exact","Other":"x","nul":null})");
  ASSERT_TRUE(v);
  std::string name, other, nul = "kept";
  ASSERT_TRUE(readString(*v, "name", name));
  ASSERT_TRUE(readString(*v, "other", other));
  ASSERT_TRUE(readString(*v, "nul", nul));
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(other, "x");
  EXPECT_EQ(nul, "kept");  // null counts as missing
}

TEST(JsonRead, WrongTypesAndBadTextFail) {
  auto v = parseJSON(R"({"s":1,"b":"yes","t":"yesterday","a":{}})");
  ASSERT_TRUE(v);
  std::string s;
  bool b = false;
  Time t;
  EXPECT_FALSE(readString(*v, "s", s));
  EXPECT_FALSE(readBool(*v, "b", b));
  EXPECT_FALSE(readTime(*v, "t", t));
  EXPECT_FALSE(readArray(*v, "a"));
  // Rejected: empty text, only spaces, an unfinished object, trailing text and a bare word.
  for (const char* bad : {"", "  ", "{", "{} x", "nope"}) {
    EXPECT_FALSE(parseJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace nodra
