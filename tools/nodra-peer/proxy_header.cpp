/*
 * Builds a PROXY protocol version 2 header that tells a backend where a spliced connection came
 * from. proxyHeader parses the client and relay texts with parseEndpoint. A client text that does
 * not parse gives a LOCAL header with no addresses; otherwise it gives a PROXY header over TCP,
 * with both addresses and ports in network byte order.
 */
#include "proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace nodra::peer {
namespace {

constexpr char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";  // 12 bytes, the NUL among them
constexpr unsigned char kLocal = 0x20;                 // version 2, LOCAL
constexpr unsigned char kProxy = 0x21;                 // version 2, PROXY
constexpr unsigned char kUnspec = 0x00;
constexpr unsigned char kTcp4 = 0x11;  // AF_INET, STREAM
constexpr unsigned char kTcp6 = 0x21;  // AF_INET6, STREAM

struct Endpoint {
  bool v6 = false;
  unsigned char addr[16] = {};  // 4 bytes used for IPv4
  uint16_t port = 0;
};

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// "a.b.c.d:port" or "[v6]:port", port 1 to 65535 in decimal.
std::optional<Endpoint> parseEndpoint(std::string_view text) {
  // The last colon is used, so the colons inside a bracketed IPv6 host stay in the host:
  // "[::1]:443" gives host "[::1]" and port "443".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned n = 0;
  for (char c : port) n = n * 10 + static_cast<unsigned>(c - '0');
  if (n == 0 || n > 65535) return std::nullopt;
  Endpoint e;
  e.port = static_cast<uint16_t>(n);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, h.c_str(), e.addr) != 1) return std::nullopt;
    e.v6 = true;
    if (std::memcmp(e.addr, kMappedPrefix, 12) == 0) {
      std::memmove(e.addr, e.addr + 12, 4);
      std::memset(e.addr + 4, 0, 12);
      e.v6 = false;
    }
    return e;
  }
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), e.addr) != 1) return std::nullopt;
  return e;
}

void putPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

}  // namespace

std::string proxyHeader(std::string_view from, std::string_view to) {
  // The length is given because the embedded NUL would end a plain C-string copy.
  std::string out(kSignature, 12);
  auto src = parseEndpoint(from);
  if (!src) {
    out += static_cast<char>(kLocal);
    out += static_cast<char>(kUnspec);
    out += std::string(2, '\0');
    return out;
  }
  // The destination takes the client's family. An IPv4 relay address is mapped into IPv6 for an
  // IPv6 client. An IPv6 relay address with an IPv4 client keeps only the port.
  Endpoint dst;  // unspecified, port 0
  dst.v6 = src->v6;
  if (auto relay = parseEndpoint(to)) {
    if (relay->v6 == src->v6) {
      dst = *relay;
    } else if (src->v6) {
      std::memcpy(dst.addr, kMappedPrefix, 12);
      std::memcpy(dst.addr + 12, relay->addr, 4);
      dst.port = relay->port;
    } else {
      dst.port = relay->port;
    }
  }
  size_t len = src->v6 ? 16 : 4;
  out += static_cast<char>(kProxy);
  out += static_cast<char>(src->v6 ? kTcp6 : kTcp4);
  // The length counts both addresses and both ports: 12 for IPv4, 36 for IPv6.
  putPort(out, static_cast<uint16_t>(2 * len + 4));
  out.append(reinterpret_cast<const char*>(src->addr), len);
  out.append(reinterpret_cast<const char*>(dst.addr), len);
  putPort(out, src->port);
  putPort(out, dst.port);
  return out;
}

}  // namespace nodra::peer
