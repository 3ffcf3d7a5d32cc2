/*
 * Tests Time: RFC 3339 writing and reading with fractions and offsets, refusal of bad text, local
 * time from TZ, and comparison by instant.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nodra {
namespace {

// Each case is written, read back equal in instant and offset, and written identically again;
// trailing fraction zeros go, so 500000000 ns prints .5 and 120000000 prints .12, and offset
// -19800 shows 18:30 of the previous day.
TEST(TimeForm, WritesRFC3339) {
  struct Case {
    Time time;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::fromUnix(1772668800), "2026-03-05T00:00:00Z"},
      {Time::fromUnix(1772668800, 500'000'000), "2026-03-05T00:00:00.5Z"},
      {Time::fromUnix(1772668800, 1), "2026-03-05T00:00:00.000000001Z"},
      {Time::fromUnix(1772668800, 120'000'000, 3600), "2026-03-05T01:00:00.12+01:00"},
      {Time::fromUnix(1772668800, 0, -(5 * 3600 + 30 * 60)), "2026-03-04T18:30:00-05:30"},
      {Time::fromUnix(-1), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.time.rfc3339(), c.want);
    auto back = Time::parseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.time) << c.want;
    EXPECT_EQ(back->offset(), c.time.offset()) << c.want;
    EXPECT_EQ(back->rfc3339(), c.want);
  }
}

TEST(TimeForm, ReadsOtherSpellingsAndRefusesNonsense) {
  // Lower-case t and z are accepted; digits past the ninth are cut, not rounded: .1234567891 gives
  // 123456789.
  auto t = Time::parseRFC3339("2026-03-05t00:00:00.1234567891z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nanos(), 123456789);
  // Refused: date only, no zone, 30 February, hour 24, a dot without digits, an offset without
  // colon, trailing text, and 29 February of 2025, while 2024 accepts it.
  for (const char* bad :
       {"", "2026-03-05", "2026-03-05T00:00:00", "2026-02-30T00:00:00Z", "2026-03-05T24:00:00Z",
        "2026-03-05T00:00:00.Z", "2026-03-05T00:00:00+0100", "2026-03-05T00:00:00Zjunk",
        "2025-02-29T00:00:00Z"}) {
    EXPECT_FALSE(Time::parseRFC3339(bad)) << bad;
  }
  EXPECT_TRUE(Time::parseRFC3339("2024-02-29T00:00:00Z"));
}

TEST(TimeForm, LocalTimeCarriesTheZoneOffset) {
  // tzset makes local() follow TZ: +01:00 in March, +02:00 in July; TZ is removed afterwards so
  // later tests see the usual zone.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(Time::fromUnix(1772668800).local().rfc3339(), "2026-03-05T01:00:00+01:00");
  EXPECT_EQ(Time::fromUnix(1783209600).local().rfc3339(), "2026-07-05T02:00:00+02:00");
  unsetenv("TZ");
  tzset();
}

// Equality and order compare instants, so offsets 0 and 7200 give equal times; 100 s + 5 ns minus
// 6 ns borrows a second, giving 99.999999999.
TEST(TimeForm, ComparesInstantsNotZones) {
  Time a = Time::fromUnix(100, 5, 0);
  Time b = Time::fromUnix(100, 5, 7200);
  EXPECT_EQ(a, b);
  EXPECT_LT(a, a.addNanos(1));
  EXPECT_EQ(a.addNanos(-6).rfc3339(), "1970-01-01T00:01:39.999999999Z");
}

}  // namespace
}  // namespace nodra
