// The peek asks one HelloScanner again after every read, with all the bytes
// so far, and the scanner looks only at what is new: it keeps state between
// calls that a single look at all the bytes never needs. Whatever the reads,
// it must come to the verdict that single look gives, and say nothing else
// on the way:
// - after each read its verdict is the verdict of a fresh look at the same
//   bytes, so "incomplete" or the final one, and once reached it stays;
// - while incomplete, missing() asks for the rest of the record the bytes end
//   in (or of the next header), and a ClientHello is never found before the
//   bytes missing() asked for have come.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "relay/client_hello.h"

namespace {

using nodra::relay::HelloPeek;
using nodra::relay::HelloScanner;
using nodra::relay::peekClientHello;
using State = HelloPeek::State;

constexpr size_t kHeader = 5;

std::string show(const HelloPeek& v) {
  static constexpr const char* kStates[] = {"incomplete", "invalid", "found"};
  return fmt::format("{} name=\"{}\" problem=\"{}\"", kStates[static_cast<int>(v.state)],
                     v.serverName, v.problem);
}

bool same(const HelloPeek& a, const HelloPeek& b) {
  return a.state == b.state && a.serverName == b.serverName && a.problem == b.problem;
}

// The sizes of the reads, each from the input's piece bytes: 0 is a read
// that brought nothing (the scanner asked again with the same bytes), below
// 0x80 that many bytes, a higher one with the next up to 32767.
std::vector<size_t> readSizes(std::string_view spec) {
  std::vector<size_t> sizes;
  while (!spec.empty()) {
    size_t b = static_cast<uint8_t>(spec[0]);
    spec.remove_prefix(1);
    if (b >= 0x80 && !spec.empty()) {
      b = (b - 0x80) << 8 | static_cast<uint8_t>(spec[0]);
      spec.remove_prefix(1);
    }
    sizes.push_back(b);
  }
  return sizes;
}

// What missing() means while the verdict is incomplete: the rest of the
// record that the bytes end in, or of the next record's header when they end
// between records.
size_t stillMissing(std::string_view seen) {
  size_t pos = 0;
  while (pos + kHeader <= seen.size()) {
    size_t end =
        pos + kHeader +
        (size_t{static_cast<uint8_t>(seen[pos + 3])} << 8 | static_cast<uint8_t>(seen[pos + 4]));
    if (end > seen.size()) return end - seen.size();
    pos = end;
  }
  return pos + kHeader - seen.size();
}

}  // namespace

// Input: a byte counting the piece bytes that follow it, then the bytes the
// client sends. The reads take those pieces in turn, and a last read
// whatever is left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  size_t specLen = std::min<size_t>(static_cast<uint8_t>(in[0]), in.size() - 1);
  std::vector<size_t> sizes = readSizes(in.substr(1, specLen));
  std::string_view bytes = in.substr(1 + specLen);
  sizes.push_back(bytes.size());

  const HelloPeek whole = peekClientHello(bytes);
  HelloScanner scanner;
  size_t have = 0;
  size_t foundNotBefore = 0;
  std::string trail;  // the reads so far, for the report
  bool decided = false;
  HelloPeek first;
  for (size_t n : sizes) {
    have = std::min(have + n, bytes.size());
    std::string_view seen = bytes.substr(0, have);
    trail += fmt::format(" {}", have);
    const HelloPeek v = scanner.scan(seen);
    const HelloPeek fresh = peekClientHello(seen);
    auto detail = [&] {
      return fmt::format("reads ending at{} of {} bytes\nscanner: {}\none look: {}\nall: {}", trail,
                         bytes.size(), show(v), show(fresh), show(whole));
    };
    NODRA_EXPECT(same(v, fresh), detail());
    NODRA_EXPECT(v.state == State::incomplete || same(v, whole), detail());
    if (decided) NODRA_EXPECT(same(v, first), detail() + "\nearlier: " + show(first));
    if (v.state == State::incomplete) {
      NODRA_EXPECT(v.serverName.empty() && v.problem.empty(), detail());
      size_t missing = scanner.missing();
      size_t want = stillMissing(seen);
      NODRA_EXPECT(missing == want && missing > 0,
                   fmt::format("missing() {} instead of {}\n{}", missing, want, detail()));
      foundNotBefore = have + missing;
    } else {
      if (v.state == State::found)
        NODRA_EXPECT(have >= foundNotBefore,
                     fmt::format("found after {} bytes, but missing() asked for {}\n{}", have,
                                 foundNotBefore, detail()));
      if (!decided) first = v;
      decided = true;
    }
  }
  // The last read brought every byte.
  NODRA_EXPECT(
      same(scanner.scan(bytes), whole),
      fmt::format("reads ending at{}: {}\nall: {}", trail, show(scanner.scan(bytes)), show(whole)));
  return 0;
}
