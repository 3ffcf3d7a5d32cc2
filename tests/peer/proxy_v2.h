// A reader of the PROXY protocol v2 header, written for the tests from
// HAProxy's public description of the format and apart from nodra-peer's
// writer, so that each checks the other: a backend in a test reads with it
// what nodra-peer sent.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nodra::test {

struct ProxyV2 {
  bool local = false;  // LOCAL: no addresses; the connection's own count
  std::string src;     // "HOST:PORT", an IPv6 host in brackets; "" for LOCAL
  std::string dst;
  size_t size = 0;  // bytes of the header in all
};

// The header at the front of data: 12 signature bytes, version 2 with its
// command, family and transport, the length of what follows, then for TCP
// over IPv4 (0x11) 4+4+2+2 bytes and for TCP over IPv6 (0x21) 16+16+2+2
// bytes: source address, destination address, source port, destination
// port, in network order. nullopt unless a whole, well-formed header leads.
inline std::optional<ProxyV2> readProxyV2(std::string_view data) {
  static constexpr unsigned char kSig[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                             0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  if (data.size() < 16) return std::nullopt;
  for (size_t i = 0; i < 12; i++) {
    if (byte(i) != kSig[i]) return std::nullopt;
  }
  unsigned version = byte(12) >> 4, command = byte(12) & 0x0F;
  unsigned family = byte(13);
  size_t len = (static_cast<size_t>(byte(14)) << 8) | byte(15);
  if (version != 2 || command > 1 || data.size() < 16 + len) return std::nullopt;
  ProxyV2 h;
  h.size = 16 + len;
  if (command == 0) {
    h.local = true;
    return h;
  }
  size_t alen = family == 0x11 ? 4 : family == 0x21 ? 16 : 0;
  if (alen == 0 || len < 2 * alen + 4) return std::nullopt;
  auto text = [&](size_t at, size_t portAt) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(alen == 4 ? AF_INET : AF_INET6, data.data() + at, buf, sizeof buf);
    unsigned port = (static_cast<unsigned>(byte(portAt)) << 8) | byte(portAt + 1);
    std::string host = alen == 4 ? std::string(buf) : "[" + std::string(buf) + "]";
    return host + ":" + std::to_string(port);
  };
  h.src = text(16, 16 + 2 * alen);
  h.dst = text(16 + alen, 16 + 2 * alen + 2);
  return h;
}

}  // namespace nodra::test
