// The PROXY protocol header nodra-peer sends a backend, read back with the
// tests' own reader: whom it names for each kind of "from" and relay
// address, and the exact bytes of one, as HAProxy's description spells them.
#include "proxy_header.h"

#include <gtest/gtest.h>

#include "proxy_v2.h"

namespace nodra::test {
namespace {

TEST(ProxyHeader, NamesTheClientAndTheRelay) {
  struct Case {
    std::string from, to;
    std::string src, dst;  // both "" for LOCAL
  } cases[] = {
      {"203.0.113.7:51000", "192.0.2.1:443", "203.0.113.7:51000", "192.0.2.1:443"},
      {"[2001:db8::7]:51000", "[2001:db8::1]:443", "[2001:db8::7]:51000", "[2001:db8::1]:443"},
      // An IPv4 client seen by a listener of both families stays IPv4.
      {"[::ffff:203.0.113.7]:51000", "192.0.2.1:443", "203.0.113.7:51000", "192.0.2.1:443"},
      {"203.0.113.7:51000", "[::ffff:192.0.2.1]:443", "203.0.113.7:51000", "192.0.2.1:443"},
      // The families differ: the client keeps its own.
      {"[2001:db8::7]:51000", "192.0.2.1:443", "[2001:db8::7]:51000", "[::ffff:192.0.2.1]:443"},
      {"203.0.113.7:51000", "[2001:db8::1]:443", "203.0.113.7:51000", "0.0.0.0:443"},
      // The relay's address unknown.
      {"203.0.113.7:51000", "", "203.0.113.7:51000", "0.0.0.0:0"},
      {"[2001:db8::7]:51000", "relay.example.org:443", "[2001:db8::7]:51000", "[::]:0"},
      // No client address: a nodra of the group dialling, or a from that
      // cannot be read, gives LOCAL.
      {"caller.home.example.org", "192.0.2.1:443", "", ""},
      {"", "192.0.2.1:443", "", ""},
      {"203.0.113.7", "192.0.2.1:443", "", ""},
      {"203.0.113.7:0", "192.0.2.1:443", "", ""},
      {"203.0.113.7:65536", "192.0.2.1:443", "", ""},
      {"203.0.113.7:+80", "192.0.2.1:443", "", ""},
      {"2001:db8::7:443", "192.0.2.1:443", "", ""},
      {"[2001:db8::7]", "192.0.2.1:443", "", ""},
      {"[203.0.113.7]:80", "192.0.2.1:443", "", ""},
      {"203.0.113.07:80", "192.0.2.1:443", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from \"" + c.from + "\" to \"" + c.to + "\"");
    std::string header = peer::proxyHeader(c.from, c.to);
    auto h = readProxyV2(header);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size, header.size());
    EXPECT_EQ(h->local, c.src.empty());
    EXPECT_EQ(h->src, c.src);
    EXPECT_EQ(h->dst, c.dst);
  }
}

TEST(ProxyHeader, BytesOnTheWire) {
  using namespace std::string_literals;
  const std::string sig = "\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A"s;
  EXPECT_EQ(peer::proxyHeader("192.0.2.200:4660", "198.51.100.1:443"),
            sig + "\x21\x11\x00\x0C"s +  // v2 PROXY, TCP over IPv4, 12 bytes follow
                "\xC0\x00\x02\xC8"s + "\xC6\x33\x64\x01"s + "\x12\x34"s + "\x01\xBB"s);
  EXPECT_EQ(peer::proxyHeader("[2001:db8::2]:4660", "[2001:db8::1]:443"),
            sig + "\x21\x21\x00\x24"s +  // v2 PROXY, TCP over IPv6, 36 bytes follow
                "\x20\x01\x0D\xB8"s + std::string(11, '\0') + "\x02"s + "\x20\x01\x0D\xB8"s +
                std::string(11, '\0') + "\x01"s + "\x12\x34"s + "\x01\xBB"s);
  EXPECT_EQ(peer::proxyHeader("peer.example.org", "198.51.100.1:443"),
            sig + "\x20\x00\x00\x00"s);  // v2 LOCAL, nothing follows
}

}  // namespace
}  // namespace nodra::test
