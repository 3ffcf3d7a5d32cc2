// Addresses from relay.conf become the text of DNS records and are compared
// with the provider's listings. For any input the canonical forms keep these
// promises:
// - a text is an IPv4 address or an IPv6 address, never both;
// - the canonical text reads back as itself, and names the same 16 or 4
//   bytes as the input did;
// - the IPv6 form is RFC 5952: lower case, at most one "::", no group with
//   a leading zero, a single zero group never shortened.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "util/address.h"

namespace {

bool bytesOf(int family, const std::string& text, unsigned char out[16]) {
  return inet_pton(family, text.c_str(), out) == 1;
}

void checkIPv6(const std::string& text, const std::string& v6) {
  NODRA_EXPECT(nodra::canonicalIPv6(v6) == v6, v6);
  unsigned char in[16], out[16];
  NODRA_EXPECT(bytesOf(AF_INET6, text, in) && bytesOf(AF_INET6, v6, out), v6);
  NODRA_EXPECT(std::memcmp(in, out, 16) == 0, text + " -> " + v6);
  NODRA_EXPECT(v6.size() <= 39, v6);
  NODRA_EXPECT(v6.find_first_not_of("0123456789abcdef:") == std::string::npos, v6);
  size_t twice = v6.find("::");
  NODRA_EXPECT(twice == std::string::npos || v6.find("::", twice + 1) == std::string::npos, v6);
  // Group by group: no leading zero, and "::" only for two or more zeros.
  int groups = 0;
  for (size_t at = 0; at <= v6.size();) {
    size_t end = v6.find(':', at);
    if (end == std::string::npos) end = v6.size();
    std::string_view group(v6.data() + at, end - at);
    if (!group.empty()) {
      groups++;
      NODRA_EXPECT(group.size() == 1 || group[0] != '0', v6);
    }
    at = end + 1;
  }
  NODRA_EXPECT(twice != std::string::npos ? groups <= 6 : groups == 8, v6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  auto v4 = nodra::canonicalIPv4(text);
  auto v6 = nodra::canonicalIPv6(text);
  NODRA_EXPECT(!(v4 && v6), text);
  if (v6) {
    checkIPv6(text, *v6);
    NODRA_EXPECT(nodra::sameAddress("AAAA", text, *v6), text);
  }
  if (v4) {
    NODRA_EXPECT(nodra::canonicalIPv4(*v4) == *v4, *v4);
    unsigned char out[16];
    NODRA_EXPECT(bytesOf(AF_INET, *v4, out), *v4);
    unsigned char in[16];
    // Either the dotted quad itself, or the last four bytes of a mapped one.
    if (bytesOf(AF_INET6, text, in)) {
      NODRA_EXPECT(std::memcmp(in + 12, out, 4) == 0, text + " -> " + *v4);
    } else {
      NODRA_EXPECT(*v4 == text, text + " -> " + *v4);
    }
    NODRA_EXPECT(nodra::sameAddress("A", text, *v4), text);
  }
  return 0;
}
