/*
 * Turns address text into one canonical form so that two spellings of one address compare equal.
 * canonicalIPv4 accepts a strict dotted quad or an IPv4-mapped IPv6 text. canonicalIPv6 parses
 * with inet_pton and writes the RFC 5952 text itself. canonicalAddress picks between them by
 * record type and leaves anything that does not parse as it stands.
 */
#include "util/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace nodra {
namespace {

bool dottedQuad(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      i++;
    }
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    i++;
  }
}

bool parseIPv6(std::string_view text, unsigned char out[16]) {
  // A zone suffix such as "%eth0" is refused outright. inet_pton needs a NUL-terminated string,
  // hence the copy.
  if (text.empty() || text.size() > 45 || text.find('%') != std::string_view::npos) return false;
  std::string copy(text);
  return inet_pton(AF_INET6, copy.c_str(), out) == 1;
}

bool isMapped(const unsigned char a[16]) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

// RFC 5952 without its mixed notation, which applies only to the mapped
// addresses refused above. glibc's inet_ntop writes IPv4-compatible
// addresses ("::192.0.2.1") in mixed notation too, so it is not used.
std::string rfc5952(const unsigned char a[16]) {
  unsigned groups[8];
  for (int i = 0; i < 8; i++) groups[i] = (a[2 * i] << 8) | a[2 * i + 1];
  int bestAt = -1, bestLen = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int run = i;
    while (run < 8 && groups[run] == 0) run++;
    // The strict comparison keeps the first of two equal runs, so 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (run - i > bestLen) {
      bestAt = i;
      bestLen = run - i;
    }
    i = run;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // A colon goes only between groups and never after "::", so all zeros give "::" and a final 1
    // gives "::1".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> canonicalIPv4(std::string_view text) {
  if (dottedQuad(text)) return std::string(text);
  unsigned char a[16];
  if (!parseIPv6(text, a) || !isMapped(a)) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
}

std::optional<std::string> canonicalIPv6(std::string_view text) {
  unsigned char a[16];
  if (!parseIPv6(text, a) || isMapped(a)) return std::nullopt;
  return rfc5952(a);
}

std::string canonicalAddress(std::string_view type, std::string_view text) {
  std::optional<std::string> canonical;
  if (type == "A") canonical = canonicalIPv4(text);
  if (type == "AAAA") canonical = canonicalIPv6(text);
  // Texts of another type, or that fail to parse, compare as raw text.
  return canonical ? *canonical : std::string(text);
}

bool sameAddress(std::string_view type, std::string_view a, std::string_view b) {
  return canonicalAddress(type, a) == canonicalAddress(type, b);
}

}  // namespace nodra
