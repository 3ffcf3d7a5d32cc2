// The written forms of the relay's identities: DNS names, group IDs, join
// codes and fingerprints. Pure functions, apart from the random source.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace nodra {

// True for a lower-case DNS name of two or more labels, at most 253 bytes,
// without a trailing dot; the last label is 2 to 63 letters.
bool ValidName(std::string_view name);
// Trims white space, drops one trailing ".", maps to lower case. Does not judge.
std::string CleanName(std::string_view name);
// True for 1 to 32 characters of a-z, 0-9 and "-", not starting with "-".
bool ValidGroupID(std::string_view id);

// The 26 characters a join code is made of.
inline constexpr std::string_view kCodeAlphabet = "2346789ABCDEFGHJKMNPQRTWXY";
// A fresh join code, "XXXX-XXXX-XXXX-XXXX", from the secure random source;
// fails only when that source fails.
Result<std::string> makeCode();
// Trims, upper-cases and deletes every "-" and " ": what the code hash covers.
std::string NormalizeCode(std::string_view code);
// SHA-256 of NormalizeCode(code), as 64 lower-case hex digits.
std::string hashCode(std::string_view code);

// SHA-256 over the certificate's SubjectPublicKeyInfo, 64 lower-case hex digits.
std::string Fingerprint(X509* cert);
// The log form of a fingerprint: its first 16 characters upper-cased, in
// groups of four joined by "-".
std::string Short(std::string_view fingerprint);

// Lower-case hex of bytes.
std::string hexLower(const unsigned char* data, size_t size);

}  // namespace nodra
