// etcd's answers reach the relay over the network, and a watch's answer is
// one endless stream of lines. Whatever arrives must hold to three promises:
// - the lines come out the same whatever pieces the stream arrives in,
//   including where a line over the cap ends it;
// - every line that decodes (as a watch message, a range or a transaction
//   answer), written back in etcd's form, decodes to the same record, and is
//   written the same again;
// - the other answers' decoders (lease, keep-alive, refusal) survive it.
// The first byte of the input picks the size of the pieces.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "etcd/codec.h"

namespace {

using namespace nodra;
using namespace nodra::etcd;

// Small, so that short inputs reach the cap.
constexpr size_t kCap = 512;

struct Split {
  std::vector<std::string> lines;
  bool ok = true;
  std::string rest;

  bool operator==(const Split&) const = default;
};

Split split(std::string_view stream, size_t piece) {
  Split out;
  LineSplitter lines(kCap);
  for (size_t at = 0; at < stream.size(); at += piece) {
    auto more = lines.feed(stream.substr(at, piece), [&](std::string_view line) {
      out.lines.emplace_back(line);
      return true;
    });
    if (!more) {
      out.ok = false;
      return out;
    }
  }
  out.rest = lines.rest();
  return out;
}

std::string show(const Split& s) {
  return fmt::format("{} lines [{}], {}, rest {}", s.lines.size(), fmt::join(s.lines, "|"),
                     s.ok ? "ok" : "too long", s.rest);
}

// decode(written) == first and writing it again gives the same text.
template <typename T, typename Decode, typename Encode>
void roundTrip(const T& first, Decode decode, Encode encode, const char* what) {
  const std::string written = writeJSON(encode(first));
  auto second = decode(written);
  NODRA_EXPECT(second, fmt::format("{}: {} does not decode: {}", what, written,
                                   second ? "" : second.error().message()));
  NODRA_EXPECT(*second == first, fmt::format("{}: {} decodes to another record", what, written));
  const std::string again = writeJSON(encode(*second));
  NODRA_EXPECT(again == written, fmt::format("{}: {} is written as {}", what, written, again));
}

template <typename Decoder>
auto fromText(Decoder decoder) {
  return [decoder](std::string_view text) -> decltype(decoder(Json())) {
    auto j = parseJSON(text);
    if (!j) return std::unexpected(j.error());
    return decoder(*j);
  };
}

void checkLine(std::string_view line) {
  if (auto m = decodeWatchLine(line)) {
    NODRA_EXPECT(!m->error || (m->events.empty() && !m->created && !m->canceled),
                 "an error line with a result");
    roundTrip(
        *m, decodeWatchLine, [](const WatchMessage& x) { return encode(x); }, "watch");
  }
  auto j = parseJSON(line);
  if (!j) return;
  if (auto r = decodeRange(*j)) {
    roundTrip(
        *r, fromText(decodeRange), [](const RangeResponse& x) { return encode(x); }, "range");
  }
  if (auto t = decodeTxn(*j)) {
    roundTrip(
        *t, fromText(decodeTxn), [](const TxnResponse& x) { return encode(x); }, "txn");
  }
  (void)decodePut(*j);
  (void)decodeDelete(*j);
  (void)decodeLeaseGrant(*j);
  (void)decodeLeaseTimeToLive(*j);
  (void)decodeKeepAliveLine(line);
  (void)decodeRefusal(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Split whole = split(stream, stream.size() + 1);
  const Split pieces = split(stream, piece);
  NODRA_EXPECT(whole == pieces,
               fmt::format("at once: {}\nin pieces of {}: {}", show(whole), piece, show(pieces)));
  for (const std::string& line : whole.lines) {
    NODRA_EXPECT(line.size() <= kCap && line.find('\n') == std::string::npos, line);
    checkLine(line);
  }
  if (whole.ok && !whole.rest.empty()) checkLine(whole.rest);
  return 0;
}
