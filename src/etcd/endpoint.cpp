/*
 * Parses an etcd endpoint URL into an Endpoint, asks the system resolver for a host name's
 * addresses, and builds libcurl's pin string from those addresses. parseEndpoint sorts the host
 * into one of three kinds: a bracketed IPv6 literal, a dotted IPv4 literal, or a name. Only names
 * need resolveHost, and its address list is then passed to pinFor along with the parsed host and
 * port.
 */
#include "etcd/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "util/address.h"

namespace nodra::etcd {
namespace {

// Lowers ASCII only: every byte outside A-Z passes through unchanged, so the locale never affects
// the result.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects text that is already lowered, since upper-case letters fail the character test. Refuses
// empty text, more than 253 bytes, a leading or trailing dot, and empty labels such as "a..b".
bool hostName(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.back() == '.' ||
      h.find("..") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(h, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  Endpoint e;
  // Without "://" there is no scheme to read, so the text is refused.
  size_t colonSlashes = text.find("://");
  if (colonSlashes == std::string_view::npos) return std::nullopt;
  e.scheme = lower(text.substr(0, colonSlashes));
  if (e.scheme != "https" && e.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(colonSlashes + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);

  std::string_view host, port;
  bool bracketed = rest.starts_with('[');
  // The "]" must be followed directly by ":", so a bracketed host always carries a port.
  // "[::1]:2379" gives host "::1" and port "2379".
  if (bracketed) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") return std::nullopt;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    // Splits at the last colon. An unbracketed "::1:2379" therefore gives host "::1", which
    // hostName then refuses because of its colons.
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }

  // An empty port, one with a leading zero or one longer than five digits is refused before
  // conversion. So "02379" fails, and "65535" is the longest that can pass.
  if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), e.port);
  // from_chars must consume every character: for "80a" it stops early and the text is refused.
  if (ec != std::errc() || end != port.data() + port.size() || e.port < 1 || e.port > 65535) {
    return std::nullopt;
  }

  if (bracketed) {
    auto v6 = canonicalIPv6(host);
    if (!v6) return std::nullopt;
    e.host = *v6;
    e.literal = true;
    e.loopback = e.host == "::1";
  } else {
    e.host = lower(host);
    if (!hostName(e.host)) return std::nullopt;
    bool dotsAndDigits =
        std::ranges::all_of(e.host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    if (dotsAndDigits) {
      auto v4 = canonicalIPv4(e.host);
      // Text made only of dots and digits is never taken as a name. It must come back from
      // canonicalIPv4 exactly as written, or it is refused.
      if (!v4 || *v4 != e.host) return std::nullopt;
      e.literal = true;
      e.loopback = e.host.starts_with("127.");
    } else {
      // Among names, only exactly "localhost" is marked loopback. Other names are not marked,
      // whatever they resolve to.
      e.loopback = e.host == "localhost";
    }
  }
  std::string shownHost = bracketed ? "[" + e.host + "]" : e.host;
  e.url = fmt::format("{}://{}:{}", e.scheme, shownHost, e.port);
  return e;
}

Result<std::vector<std::string>> resolveHost(const std::string& host) {
  addrinfo hints{};
  // AF_UNSPEC asks for both IPv4 and IPv6 results, and SOCK_STREAM keeps each address from
  // appearing once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return fail(fmt::format("cannot resolve {}: {}", host, gai_strerror(rc)));
  }
  // From here on the list owns the results, so freeaddrinfo runs on every return path below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) {
      raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    // Entries of any other family, and addresses that fail to convert to text, are skipped rather
    // than failing the whole lookup.
    if (inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    // Duplicates are dropped and first-seen order is kept, so the pin lists each address once.
    if (std::ranges::find(addresses, text) == addresses.end()) addresses.emplace_back(text);
  }
  if (addresses.empty()) return fail(host + " has no address");
  return addresses;
}

std::string pinFor(const Endpoint& e, const std::vector<std::string>& addresses) {
  std::string pin = fmt::format("{}:{}:", e.host, e.port);
  for (size_t i = 0; i < addresses.size(); i++) {
    if (i > 0) pin += ',';
    const std::string& a = addresses[i];
    pin += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return pin;
}

}  // namespace nodra::etcd
