// Groups: make, count, and remove with everything in them.
#include <fmt/format.h>

#include <algorithm>

#include "identity/identity.h"
#include "store/store.h"
#include "util/text.h"

namespace nodra {

// The ID is checked before any transaction, so a bad name fails without taking the lock or reading
// state.json.
Result<> Store::AddGroup(std::string_view id, std::string_view title) const {
  if (!ValidGroupID(id)) {
    return fail(fmt::format(
        "{}: a group's name is lower-case letters, digits and hyphens, up to 32", quote(id)));
  }
  // The duplicate check runs inside the step, under the transaction, so of two calls adding the
  // same ID only the first appends; the second sees its record and fails with nothing written.
  return change(Scope{.groups = {std::string(id)}}, [&](State& s) -> Result<bool> {
    for (const Group& g : s.Groups) {
      if (g.ID == id) return fail(fmt::format("there is a group {} already", id));
    }
    s.Groups.push_back(Group{std::string(id), std::string(trimSpace(title)), now().utc()});
    return true;
  });
}

Result<std::vector<GroupCount>> Store::Groups() const {
  std::vector<GroupCount> out;
  auto done = look(Scope{.everything = true}, [&](const State& s) {
    // One instant for every code: a code counts only while its expiry lies strictly after it, so
    // one expiring at exactly this moment is left out.
    const Time at = now();
    for (const Group& g : s.Groups) {
      GroupCount c{g};
      c.Nodras = std::count_if(s.Nodras.begin(), s.Nodras.end(),
                               [&](const Nodra& n) { return n.Group == g.ID; });
      c.Codes = std::count_if(s.Codes.begin(), s.Codes.end(), [&](const storedCode& code) {
        return code.Group == g.ID && code.Expires > at;
      });
      out.push_back(std::move(c));
    }
  });
  if (!done) return fail(done.error());
  // Sorted after the transaction has ended; a stable sort keeps the order of addition among equal
  // IDs.
  std::stable_sort(out.begin(), out.end(),
                   [](const GroupCount& a, const GroupCount& b) { return a.ID < b.ID; });
  return out;
}

Result<std::vector<Nodra>> Store::RemoveGroup(std::string_view id) const {
  const Scope scope{.groups = {std::string(id)}, .groupMembers = {std::string(id)}};
  std::vector<Nodra> removed;
  auto done = change(scope, [&](State& s) -> Result<bool> {
    // Emptied first so that, should the step run again, removed holds only the last run's records.
    removed.clear();
    auto it =
        std::find_if(s.Groups.begin(), s.Groups.end(), [&](const Group& g) { return g.ID == id; });
    if (it == s.Groups.end()) return fail(fmt::format("there is no group {}", id));
    s.Groups.erase(it);
    std::vector<Nodra> kept;
    // Splits the nodras in stored order: those of the group move to removed, the rest to kept,
    // which then replaces the list.
    for (Nodra& n : s.Nodras) (n.Group == id ? removed : kept).push_back(std::move(n));
    s.Nodras = std::move(kept);
    // Codes of the group go whether they have expired or not.
    std::erase_if(s.Codes, [&](const storedCode& c) { return c.Group == id; });
    return true;
  });
  if (!done) return fail(done.error());
  return removed;
}

}  // namespace nodra
