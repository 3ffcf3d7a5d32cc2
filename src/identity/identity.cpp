/*
 * Checks and normalises the relay's written identities: DNS names label by label, and group IDs.
 * Join codes are drawn from OpenSSL's random source, normalised, and hashed with SHA-256. A
 * certificate fingerprint hashes the DER encoding of its public key, and Short cuts one down to a
 * readable prefix; both hashes are turned to text by hexLower.
 */
#include "identity/identity.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/text.h"

namespace nodra {
namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An inner label is 1 to 63 characters of a-z, 0-9 and "-", with a letter or digit at each end.
bool validInnerLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) return false;
  for (char c : label) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// The last label must be letters only, so "example.123" fails.
bool validLastLabel(std::string_view label) {
  if (label.size() < 2 || label.size() > 63) return false;
  for (char c : label) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

std::string sha256Hex(const unsigned char* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, digest, &len, EVP_sha256(), nullptr);
  return hexLower(digest, len);
}

}  // namespace

std::string hexLower(const unsigned char* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; i++) {
    // The high nibble comes first, so byte 0xa5 gives "a5".
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

bool ValidName(std::string_view name) {
  if (name.size() > 253) return false;
  // Splits off the last label at the final dot. A name with no dot fails, so single-label names
  // are refused.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || !validLastLabel(name.substr(dot + 1))) return false;
  std::string_view rest = name.substr(0, dot);
  while (true) {
    size_t next = rest.find('.');
    // For the final inner label, find returns npos and substr takes the rest. An empty label, as
    // in "a..b" or ".b", fails here.
    if (!validInnerLabel(rest.substr(0, next))) return false;
    if (next == std::string_view::npos) return true;
    rest.remove_prefix(next + 1);
  }
}

std::string CleanName(std::string_view name) {
  std::string_view trimmed = trimSpace(name);
  // Only one trailing dot is dropped: "a.b.." keeps one dot, and ValidName then rejects it.
  if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  return toLower(trimmed);
}

bool ValidGroupID(std::string_view id) {
  if (id.empty() || id.size() > 32 || !isLowerAlnum(id.front())) return false;
  for (char c : id) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

Result<std::string> makeCode() {
  std::string code;
  size_t taken = 0;
  // Counts accepted letters, not draws. A dash goes in before letters 4, 8 and 12, so the code is
  // always 19 characters long.
  while (taken < 16) {
    unsigned char byte;
    if (RAND_bytes(&byte, 1) != 1) return fail("the random source failed");
    // 234 = 9 * 26: larger values would favour the first letters.
    if (byte >= 234) continue;
    if (taken > 0 && taken % 4 == 0) code += '-';
    code += kCodeAlphabet[byte % 26];
    taken++;
  }
  return code;
}

std::string NormalizeCode(std::string_view code) {
  std::string upper = toUpper(trimSpace(code));
  // Removing separators makes "abcd-efgh" and " ABCD EFGH " normalise, and hash, the same.
  std::erase_if(upper, [](char c) { return c == '-' || c == ' '; });
  return upper;
}

std::string hashCode(std::string_view code) {
  std::string normal = NormalizeCode(code);
  return sha256Hex(reinterpret_cast<const unsigned char*>(normal.data()), normal.size());
}

std::string Fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  // When the key cannot be encoded, the result is the hash of empty input rather than an error, so
  // the caller still gets 64 hex digits.
  if (len <= 0) return sha256Hex(nullptr, 0);
  std::string hex = sha256Hex(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return hex;
}

std::string Short(std::string_view fingerprint) {
  std::string upper = toUpper(fingerprint);
  // "a1b2c3d4e5f6a7b8..." becomes "A1B2-C3D4-E5F6-A7B8". Shorter input yields fewer groups, and
  // the last group may be short.
  if (upper.size() > 16) upper.resize(16);
  std::string out;
  for (size_t i = 0; i < upper.size(); i += 4) {
    if (i > 0) out += '-';
    out += upper.substr(i, 4);
  }
  return out;
}

}  // namespace nodra
