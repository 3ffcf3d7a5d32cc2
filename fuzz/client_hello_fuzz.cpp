// The ClientHello peek sees whatever an outside client sends first, and is
// asked again each time more bytes arrive. Two promises are checked here:
// a beginning of the bytes never gets a verdict other than "incomplete" or
// the verdict on all of them, and a ClientHello means the same however its
// client cut it into records.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "relay/client_hello.h"

namespace {

using nodra::relay::HelloPeek;
using nodra::relay::peekClientHello;
using State = HelloPeek::State;

constexpr size_t kHeader = 5;
constexpr size_t kMaxRecord = 16384;
// Re-cut records stay within what a real client may use, so that a refusal
// for too many records cannot be what makes two cuts differ.
constexpr size_t kMaxRecords = 32;

std::string show(const HelloPeek& v) {
  static constexpr const char* kStates[] = {"incomplete", "invalid", "found"};
  return fmt::format("{} name=\"{}\" problem=\"{}\"", kStates[static_cast<int>(v.state)],
                     v.serverName, v.problem);
}

bool same(const HelloPeek& a, const HelloPeek& b) {
  return a.state == b.state && a.serverName == b.serverName && a.problem == b.problem;
}

size_t byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The promises of the verdict's fields on their own.
void checkShape(const HelloPeek& v) {
  switch (v.state) {
    case State::incomplete:
      NODRA_EXPECT(v.serverName.empty() && v.problem.empty(), show(v));
      break;
    case State::invalid:
      NODRA_EXPECT(!v.problem.empty() && v.serverName.empty(), show(v));
      break;
    case State::found:
      NODRA_EXPECT(v.problem.empty(), show(v));
      NODRA_EXPECT(v.serverName.empty() || v.serverName.back() != '.', show(v));
      break;
  }
}

// Where a verdict is most likely to change: the first bytes, around every
// record's header, and points spread over the rest.
std::vector<size_t> cutPoints(std::string_view in) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i < std::min<size_t>(in.size(), 16); i++) cuts.push_back(i);
  size_t pos = 0;
  for (int records = 0; records < 40 && pos + kHeader <= in.size(); records++) {
    for (size_t d : {0, 1, 2, 4, 5, 6}) cuts.push_back(pos + d);
    size_t len = byte(in, pos + 3) << 8 | byte(in, pos + 4);
    cuts.push_back(pos + kHeader + len - 1);
    pos += kHeader + len;
  }
  for (size_t i = 1; i < 32; i++) cuts.push_back(in.size() * i / 32);
  cuts.push_back(in.size() - 1);
  std::erase_if(cuts, [&](size_t c) { return c >= in.size(); });
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// The records that hold a found ClientHello: their handshake bytes (the
// message and whatever shares its last record), how many there are, and
// where they end in the input.
struct Framing {
  std::string handshake;
  size_t records = 0;
  size_t end = 0;
};

Framing framing(std::string_view in) {
  Framing f;
  size_t need = 0;
  while (need == 0 || f.handshake.size() < need) {
    NODRA_EXPECT(f.end + kHeader <= in.size(), "found a ClientHello that its records do not hold");
    size_t len = byte(in, f.end + 3) << 8 | byte(in, f.end + 4);
    NODRA_EXPECT(f.end + kHeader + len <= in.size(),
                 "found a ClientHello that its records do not hold");
    f.handshake.append(in.substr(f.end + kHeader, len));
    f.end += kHeader + len;
    f.records++;
    if (need == 0 && f.handshake.size() >= 4) {
      need = 4 + (byte(f.handshake, 1) << 16 | byte(f.handshake, 2) << 8 | byte(f.handshake, 3));
    }
  }
  return f;
}

// The handshake bytes cut into records again, each with the first record's
// type and version. The sizes come from sizes: a byte below 0x80 asks for
// 1 to 128 bytes, a higher one together with the next for up to 16384;
// without sizes left, each record takes as much as it can. Every record
// holds 1 to 16384 bytes, and there are never more than kMaxRecords.
std::string recut(std::string_view handshake, std::string_view header, std::string_view sizes,
                  size_t& records) {
  std::string out;
  records = 0;
  while (!handshake.empty()) {
    size_t want = kMaxRecord;
    if (!sizes.empty()) {
      size_t b = byte(sizes, 0);
      sizes.remove_prefix(1);
      if (b < 0x80) {
        want = b + 1;
      } else if (!sizes.empty()) {
        want = ((b - 0x80) << 8 | byte(sizes, 0)) % kMaxRecord + 1;
        sizes.remove_prefix(1);
      }
    }
    size_t slotsAfter = kMaxRecords - records - 1;
    size_t least =
        handshake.size() > slotsAfter * kMaxRecord ? handshake.size() - slotsAfter * kMaxRecord : 1;
    size_t len = std::clamp(want, least, std::min(kMaxRecord, handshake.size()));
    out += header.substr(0, 3);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xff);
    out += handshake.substr(0, len);
    handshake.remove_prefix(len);
    records++;
  }
  return out;
}

void checkRecut(std::string_view in, const HelloPeek& whole, std::string_view sizes) {
  Framing f = framing(in);
  size_t records = 0;
  std::string again = recut(f.handshake, in.substr(0, 3), sizes, records);
  again.append(in.substr(f.end));
  HelloPeek v = peekClientHello(again);
  auto detail = [&] {
    return fmt::format("{} records: {}\n{} records: {}", f.records, show(whole), records, show(v));
  };
  if (records <= f.records) {
    NODRA_EXPECT(same(v, whole), detail());
  } else {
    // More records than the client used may meet the limit on records;
    // anything else must not change.
    NODRA_EXPECT(same(v, whole) || v.state == State::invalid, detail());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const HelloPeek whole = peekClientHello(in);
  checkShape(whole);

  for (size_t cut : cutPoints(in)) {
    HelloPeek v = peekClientHello(in.substr(0, cut));
    checkShape(v);
    NODRA_EXPECT(
        v.state == State::incomplete || same(v, whole),
        fmt::format("first {} of {} bytes: {}\nall: {}", cut, in.size(), show(v), show(whole)));
  }

  if (whole.state == State::found) {
    // The bytes after the ClientHello, which the peek never reads, choose
    // the new record sizes; one more cut puts everything in as few records
    // as possible.
    std::string_view after = in.substr(framing(in).end);
    checkRecut(in, whole, after);
    if (!after.empty()) checkRecut(in, whole, {});
  }
  return 0;
}
