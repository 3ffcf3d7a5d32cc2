/*
 * UTF-8 helpers built on a hand-written decoder, which rejects overlong forms, surrogates and
 * values above U+10FFFF, and on a matching encoder. trimSpace tests code points at both ends
 * against a fixed white-space set. toLower and toUpper map ASCII directly and other code points
 * through a C.UTF-8 locale. quote escapes control and invisible format characters.
 */
#include "util/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace nodra {
namespace {

// The listed code points and the range U+2000 to U+200A count as space; U+200B, just past the
// range, does not.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid).
size_t decode(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  // The lead byte sets the length; C0, C1 and continuation bytes 80 to BF give 0, since C0 and C1
  // could only begin overlong two-byte forms.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is overlong and rejected; ED A0 80 decodes to the
  // surrogate 0xD800 and is rejected too.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  out = v;
  return n;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The locale is created once and kept for the process; when C.UTF-8 cannot be made, loc is 0 and
// mapCase leaves non-ASCII unchanged.
locale_t unicodeLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

template <typename Map>
std::string mapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = decode(s, i, c);
    // Each invalid byte becomes one U+FFFD and the scan resumes at the next byte, so a cut-off E2
    // 80 yields two replacement characters.
    if (n == 0) {
      encode(0xFFFD, out);
      i++;
      continue;
    }
    // ASCII takes the one-argument map, so its result never depends on the locale.
    if (c < 0x80) {
      out += static_cast<char>(map(c));
    } else {
      locale_t loc = unicodeLocale();
      encode(loc ? static_cast<char32_t>(map(static_cast<wint_t>(c), loc)) : c, out);
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    size_t n = decode(s, start, c);
    if (n == 0 || !isUnicodeSpace(c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back over one UTF-8 sequence.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) k--;
    char32_t c;
    size_t n = decode(s, k, c);
    // The sequence found must end exactly at end; a stray continuation byte or invalid sequence
    // stops trimming and is kept.
    if (n == 0 || k + n != end || !isUnicodeSpace(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string toLower(std::string_view s) {
  // Called with one argument for ASCII and with the locale as a second for other code points; the
  // pack's size picks the branch at compile time.
  return mapCase(s, [](auto c, auto... loc) -> uint32_t {
    if constexpr (sizeof...(loc) == 0) {
      return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    } else {
      return towlower_l(c, loc...);
    }
  });
}

std::string toUpper(std::string_view s) {
  return mapCase(s, [](auto c, auto... loc) -> uint32_t {
    if constexpr (sizeof...(loc) == 0) {
      return (c >= 'a' && c <= 'z') ? c - 32 : c;
    } else {
      return towupper_l(c, loc...);
    }
  });
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t n = decode(s, i, c);
    // An undecodable byte such as 0xFF becomes \xff.
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i++;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other C0 controls and DEL also take \xNN, so ESC becomes \x1b.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else if ((c >= 0x80 && c < 0xA0) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
                   (c >= 0x2028 && c <= 0x202E) || c == 0xFEFF) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
        } else {
          // Any other character is copied as its original bytes.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace nodra
