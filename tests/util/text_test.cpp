/*
 * Tests trimSpace and case mapping on UTF-8 text, including non-ASCII letters and invalid bytes.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace nodra {
namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\r\n\u00a0\u3000a b\u2009\u0085"), "a b");
  // U+200B is not white space, so it stays.
  EXPECT_EQ(trimSpace("\u200bzero-width is no space"), "\u200bzero-width is no space");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(Text, MapsUnicodeCase) {
  EXPECT_EQ(toLower("RELAY.Example.COM"), "relay.example.com");
  EXPECT_EQ(toLower("ÄÖÜ"), "äöü");
  EXPECT_EQ(toUpper("abc-xyzä"), "ABC-XYZÄ");
  // The invalid byte 0xFF becomes U+FFFD.
  EXPECT_EQ(toLower("a\xffz"), "a\uFFFDz");
}

}  // namespace
}  // namespace nodra
