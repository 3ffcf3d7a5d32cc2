// nodra-peer reads the "from" of each Open (the outside client's address as
// the relay wrote it) to tell a backend whom a connection is for. For any
// input these promises hold:
// - the header is a whole, well-formed PROXY protocol v2 header (read by the
//   tests' own reader), LOCAL or PROXY over TCP;
// - a PROXY header names a source that, given again as "from", gives the
//   same header;
// - every address written as the relay writes it (IPv4 dotted, IPv6 in
//   brackets, a port from 1 to 65535) is read, to the byte: the first bytes
//   of the input are made into one of each and must come back as the source.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "proxy_header.h"
#include "proxy_v2.h"

namespace {

using nodra::peer::proxyHeader;
using nodra::test::readProxyV2;

constexpr std::string_view kRelay = "192.0.2.1:443";

nodra::test::ProxyV2 checkedHeader(std::string_view from) {
  std::string header = proxyHeader(from, kRelay);
  auto h = readProxyV2(header);
  NODRA_EXPECT(h && h->size == header.size(), std::string(from));
  if (!h->local) {
    NODRA_EXPECT(proxyHeader(h->src, kRelay) == header, std::string(from) + " -> " + h->src);
  }
  return *h;
}

// The text the relay would write for the address in bytes, and the text
// the header should name for it (an IPv4-mapped address is IPv4).
void checkMade(const unsigned char* bytes, bool v6, uint16_t port) {
  if (port == 0) port = 1;
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
  std::string text = v6 ? "[" + std::string(buf) + "]:" : std::string(buf) + ":";
  text += std::to_string(port);
  std::string want = text;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v6 && std::equal(kMapped, kMapped + 12, bytes)) {
    inet_ntop(AF_INET, bytes + 12, buf, sizeof buf);
    want = std::string(buf) + ":" + std::to_string(port);
  }
  auto h = checkedHeader(text);
  NODRA_EXPECT(!h.local && h.src == want, text + " -> " + (h.local ? "LOCAL" : h.src));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkedHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size >= 18) {
    uint16_t port = static_cast<uint16_t>((data[16] << 8) | data[17]);
    checkMade(data, true, port);
    checkMade(data, false, port);
  }
  return 0;
}
