#include "util/address.h"

#include <gtest/gtest.h>

namespace nodra {
namespace {

TEST(Address, CanonicalText) {
  struct Case {
    std::string text;
    std::optional<std::string> v4, v6;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", std::nullopt},
      {"::ffff:192.0.2.1", "192.0.2.1", std::nullopt},
      {"::FFFF:C000:0201", "192.0.2.1", std::nullopt},
      {"192.0.2.01", std::nullopt, std::nullopt},
      {"2001:DB8:0:0:0:0:0:1", std::nullopt, "2001:db8::1"},
      {"2001:0db8::0001", std::nullopt, "2001:db8::1"},
      // A single zero group stays; the longest run goes, the first of equals.
      {"2001:db8:0:1:1:1:1:1", std::nullopt, "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", std::nullopt, "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", std::nullopt, "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:0", std::nullopt, "::"},
      {"0::1", std::nullopt, "::1"},
      {"1:0:0:0:0:0:0:0", std::nullopt, "1::"},
      // IPv4-compatible addresses are plain IPv6, written in hex.
      {"::192.0.2.1", std::nullopt, "::c000:201"},
      {"fe80::1%eth0", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalIPv4(c.text), c.v4) << c.text;
    EXPECT_EQ(canonicalIPv6(c.text), c.v6) << c.text;
  }
}

TEST(Address, SameAddressComparesCanonicalForms) {
  EXPECT_TRUE(sameAddress("AAAA", "2001:DB8:0::1", "2001:db8::1"));
  EXPECT_TRUE(sameAddress("A", "::ffff:192.0.2.1", "192.0.2.1"));
  EXPECT_FALSE(sameAddress("AAAA", "2001:db8::1", "2001:db8::2"));
  // The type decides: an A record never equals an IPv6 text, and other types
  // compare as they stand.
  EXPECT_FALSE(sameAddress("A", "2001:db8::1", "2001:DB8::1"));
  EXPECT_FALSE(sameAddress("TXT", "2001:db8::1", "2001:DB8::1"));
  EXPECT_EQ(canonicalAddress("TXT", "::FFFF:192.0.2.1"), "::FFFF:192.0.2.1");
}

}  // namespace
}  // namespace nodra
