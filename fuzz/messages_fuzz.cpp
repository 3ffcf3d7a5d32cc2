// The nodra protocol's lines come from nodras the relay does not trust yet.
// Whatever one of them decodes to must survive the way back: its line
// decodes to the same record, and writing that record again gives the same
// bytes, a single line that HTML and shells can carry.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "check.h"
#include "relay/messages.h"

namespace {

using namespace nodra::relay;

auto fields(const Hello& m) { return std::tie(m.Op, m.Code, m.Name, m.Outside, m.ID); }
auto fields(const Peer& m) { return std::tie(m.Name, m.Fingerprint); }
auto fields(const Open& m) { return std::tie(m.Open, m.Kind, m.From, m.Ping); }
auto fields(const Say& m) { return std::tie(m.Ping, m.Block, m.Until, m.Unblock); }

template <typename T>
bool equal(const T& a, const T& b) {
  return fields(a) == fields(b);
}

bool equal(const Reply& a, const Reply& b) {
  return std::tie(a.OK, a.Problem, a.Name, a.Held) == std::tie(b.OK, b.Problem, b.Name, b.Held) &&
         std::ranges::equal(a.Nodras, b.Nodras,
                            [](const Peer& x, const Peer& y) { return equal(x, y); });
}

template <typename T>
void roundTrip(std::string_view line, const char* type) {
  T first;
  if (!decodeLine(line, first)) return;
  const std::string written = encodeLine(first);
  NODRA_EXPECT(written.find('\n') == written.size() - 1, fmt::format("{}: {}", type, written));
  NODRA_EXPECT(written.find_first_of("<>&") == std::string::npos,
               fmt::format("{}: {}", type, written));

  T second;
  auto again = decodeLine(written, second);
  NODRA_EXPECT(again, fmt::format("{}: {} does not decode: {}", type, written,
                                  again ? "" : again.error().message()));
  NODRA_EXPECT(equal(first, second),
               fmt::format("{}: {} decodes to another record", type, written));
  NODRA_EXPECT(encodeLine(second) == written,
               fmt::format("{}: {} is written as {}", type, written, encodeLine(second)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The relay reads no longer line, so nothing longer needs to hold.
  if (line.size() > kMaxLine) return 0;
  roundTrip<Hello>(line, "Hello");
  roundTrip<Reply>(line, "Reply");
  roundTrip<Open>(line, "Open");
  roundTrip<Say>(line, "Say");
  return 0;
}
