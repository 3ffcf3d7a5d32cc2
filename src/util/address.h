// IP addresses as text. DNS records and the provider's listings carry the
// canonical form, so an address is turned into it once, when it is read, and
// compared in it: the dotted quad for IPv4, and for IPv6 the RFC 5952 form
// (lower-case hex, no leading zeros, the longest run of two or more zero
// groups, the first of equals, written "::").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nodra {

// The dotted quad of an IPv4 address written as a dotted quad (no leading
// zeros) or as an IPv4-mapped IPv6 address ("::ffff:192.0.2.1"); nullopt for
// anything else.
std::optional<std::string> canonicalIPv4(std::string_view text);

// The RFC 5952 text of an IPv6 address that is not IPv4-mapped and has no
// zone; nullopt for anything else.
std::optional<std::string> canonicalIPv6(std::string_view text);

// The canonical text of an "A" or "AAAA" record's content; other types, and
// texts that are no address of the type, as they stand.
std::string canonicalAddress(std::string_view type, std::string_view text);

// Whether two contents of a record type name the same address.
bool sameAddress(std::string_view type, std::string_view a, std::string_view b);

}  // namespace nodra
