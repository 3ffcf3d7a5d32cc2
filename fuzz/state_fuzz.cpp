// state.json may be edited by hand or left by an older relay, and every
// transaction reads it, changes it and writes it whole. Whatever reads must
// survive that: what is written reads as the same records, writing them
// again gives the same bytes, and the migration leaves nothing without a
// group and changes nothing the second time.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "check.h"
#include "store/store.h"

namespace {

using namespace nodra;

// Times compare with their offset too: the written form shows it.
auto fields(const Group& g) { return std::tuple(g.ID, g.Title, g.Created.rfc3339()); }
auto fields(const Nodra& n) {
  return std::tuple(n.Fingerprint, n.Name, n.Outside, n.Joined.rfc3339(), n.Group, n.Held);
}
auto fields(const storedCode& c) { return std::tuple(c.Hash, c.Expires.rfc3339(), c.Group); }

template <typename T>
bool sameList(const std::vector<T>& a, const std::vector<T>& b) {
  return std::ranges::equal(a, b, [](const T& x, const T& y) { return fields(x) == fields(y); });
}

bool same(const State& a, const State& b) {
  return sameList(a.Groups, b.Groups) && sameList(a.Nodras, b.Nodras) &&
         sameList(a.Codes, b.Codes) && a.nodrasListed == b.nodrasListed;
}

// Writes the state, reads it back and writes it again.
void checkWritten(const State& s, std::string_view what) {
  const std::string written = encodeState(s);
  auto back = decodeState(written);
  NODRA_EXPECT(back, fmt::format("{}: {}does not read: {}", what, written,
                                 back ? "" : back.error().message()));
  NODRA_EXPECT(same(s, *back), fmt::format("{}: {}reads as other records", what, written));
  std::string again = encodeState(*back);
  NODRA_EXPECT(again == written,
               fmt::format("{}: {}is written again as\n{}", what, written, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = decodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  checkWritten(*state, "as read");

  // A fixed clock keeps a crash reproducible.
  const Time now = Time::fromUnix(1'700'000'000, 5, 3600);
  State migrated = *state;
  migrated.migrate(now);
  bool changed = !same(migrated, *state);
  for (const Nodra& n : migrated.Nodras) NODRA_EXPECT(!n.Group.empty(), n.Fingerprint);
  for (const storedCode& c : migrated.Codes) NODRA_EXPECT(!c.Group.empty(), c.Hash);
  if (changed) {
    NODRA_EXPECT(
        std::ranges::any_of(migrated.Groups, [](const Group& g) { return g.ID == "default"; }),
        "migrated without a default group");
  }
  State twice = migrated;
  twice.migrate(now.addSeconds(60));
  NODRA_EXPECT(same(twice, migrated), "the second migration changed something");
  checkWritten(migrated, "migrated");
  return 0;
}
