// Join codes and nodra records.
#include <fmt/format.h>

#include <algorithm>

#include "identity/identity.h"
#include "store/store.h"

namespace nodra {
namespace {

// 86400 seconds: a code expires one day after the clock reading taken when it is stored.
constexpr int64_t kCodeLife = 24 * 60 * 60;

bool hasGroup(const State& s, std::string_view id) {
  return std::any_of(s.Groups.begin(), s.Groups.end(), [&](const Group& g) { return g.ID == id; });
}

void sortByName(std::vector<Nodra>& nodras) {
  std::stable_sort(nodras.begin(), nodras.end(),
                   [](const Nodra& a, const Nodra& b) { return a.Name < b.Name; });
}

}  // namespace

Result<std::string> Store::NewCode(std::string_view group) const {
  // The code is made before the transaction, so a failing random source changes nothing; only its
  // hash goes into the state, and the plain text goes back to the caller.
  auto code = makeCode();
  if (!code) return fail(code.error());
  const std::string id = group.empty() ? "default" : std::string(group);
  auto done = change(Scope{.groups = {id}}, [&](State& s) -> Result<bool> {
    const Time at = now();
    // Only "default" is made on demand: NewCode("") on a state without groups appends
    // Group{"default", "", now in UTC} and then a code expiring at now plus 86400 seconds; any
    // other missing group is an error.
    if (!hasGroup(s, id)) {
      if (id != "default") {
        return fail(
            fmt::format("there is no group {}; make it with: nodra-relay group add {}", id, id));
      }
      s.Groups.push_back(Group{id, "", at.utc()});
    }
    // The expiry keeps the zone of now(), unlike a group's Created, which is converted to UTC.
    s.Codes.push_back(storedCode{hashCode(*code), at.addSeconds(kCodeLife), id});
    return true;
  });
  if (!done) return fail(done.error());
  return code;
}

Result<Nodra> Store::JoinUnless(std::string_view code, std::string_view fingerprint,
                                std::string_view name, const ConnectedAs& unless) const {
  const std::string clean = CleanName(name);
  const std::string hash = hashCode(code);
  // Loads just what the checks need: the code by hash, and nodras by the cleaned name and by the
  // fingerprint.
  const Scope scope{
      .codeHashes = {hash}, .names = {clean}, .fingerprints = {std::string(fingerprint)}};
  Nodra result;
  auto done = change(scope, [&](State& s) -> Result<bool> {
    const Time at = now();
    // An expired code is treated as absent and gets the same message as an unknown one.
    auto found = std::find_if(s.Codes.begin(), s.Codes.end(), [&](const storedCode& c) {
      return c.Hash == hash && c.Expires > at;
    });
    if (found == s.Codes.end()) {
      return fail(
          "that is not a join code this relay made, or it was used or is more than a day old; "
          "make another with: nodra-relay code");
    }
    if (!ValidName(clean)) return fail("the nodra needs a name first, like web.example.org");
    for (const Nodra& n : s.Nodras) {
      // A name already held by this same fingerprint passes, so a nodra may join again under its
      // own name.
      if (n.Name == clean && n.Fingerprint != fingerprint) {
        return fail(fmt::format(
            "another nodra has joined as {}; to free the name, on the relay: nodra-relay remove {}",
            clean, clean));
      }
    }
    if (unless) {
      // Called inside the transaction; an empty answer, or the same name, lets the join go on.
      std::string live = unless(fingerprint);
      if (!live.empty() && live != clean) {
        return fail(fmt::format(
            "a nodra with this same identity is connected as {} now: this one is probably a copy "
            "of its card. On this one, remove /var/db/nodra/fleet/identity.crt and identity.key "
            "and restart the nodra, so it makes its own; then join again",
            live));
      }
    }
    // Every check has passed before the code is erased, so any error leaves it usable; the group
    // is copied first because erasing invalidates found.
    const std::string group = found->Group;
    s.Codes.erase(found);
    auto mine = std::find_if(s.Nodras.begin(), s.Nodras.end(),
                             [&](const Nodra& n) { return n.Fingerprint == fingerprint; });
    if (mine != s.Nodras.end()) {
      // Rejoining keeps Joined and Held; Outside is cleared only when the name changes.
      if (mine->Name != clean) mine->Outside = false;
      mine->Name = clean;
      mine->Group = group;
      result = *mine;
    } else {
      // A first join: Outside and Held start false and Joined is now in UTC.
      result = Nodra{std::string(fingerprint), clean, false, at.utc(), group, false};
      s.Nodras.push_back(result);
    }
    return true;
  });
  if (!done) return fail(done.error());
  return result;
}

Result<std::optional<Nodra>> Store::Remove(std::string_view nameOrFingerprint) const {
  const std::string clean = CleanName(nameOrFingerprint);
  // The one cleaned text is looked up both as a name and as a fingerprint.
  const Scope scope{.names = {clean}, .fingerprints = {clean}};
  std::optional<Nodra> removed;
  auto done = change(scope, [&](State& s) -> Result<bool> {
    auto it = std::find_if(s.Nodras.begin(), s.Nodras.end(), [&](const Nodra& n) {
      return n.Name == clean || n.Fingerprint == clean;
    });
    // Returning false writes nothing; a missing record comes back as nullopt, not as an error.
    if (it == s.Nodras.end()) return false;
    removed = *it;
    s.Nodras.erase(it);
    return true;
  });
  if (!done) return fail(done.error());
  return removed;
}

Result<std::vector<Nodra>> Store::List(std::string_view group) const {
  Scope scope{.everything = group.empty()};
  if (!group.empty()) scope.groups = scope.groupMembers = {std::string(group)};
  std::vector<Nodra> out;
  bool known = true;
  auto done = look(scope, [&](const State& s) {
    // known is settled under the lock but its error is returned after it; an unknown group adds
    // nothing to out.
    known = group.empty() || hasGroup(s, group);
    for (const Nodra& n : s.Nodras) {
      if (known && (group.empty() || n.Group == group)) out.push_back(n);
    }
  });
  if (!done) return fail(done.error());
  if (!known) return fail(fmt::format("there is no group {}", group));
  sortByName(out);
  return out;
}

Result<Nodra> Store::Hold(std::string_view name, bool held) const {
  const std::string clean = CleanName(name);
  Nodra before;
  auto done = change(Scope{.names = {clean}}, [&](State& s) -> Result<bool> {
    auto it = std::find_if(s.Nodras.begin(), s.Nodras.end(),
                           [&](const Nodra& n) { return n.Name == clean; });
    if (it == s.Nodras.end()) return fail(fmt::format("no nodra has joined as {}", clean));
    // The copy is taken before the change, so the caller gets the earlier Held and Outside;
    // releasing a hold leaves Outside as it was.
    before = *it;
    it->Held = held;
    if (held) it->Outside = false;
    return true;
  });
  if (!done) return fail(done.error());
  return before;
}

Result<> Store::SetOutside(std::string_view fingerprint, bool outside) const {
  const Scope scope{.fingerprints = {std::string(fingerprint)}};
  return change(scope, [&](State& s) -> Result<bool> {
    auto it = std::find_if(s.Nodras.begin(), s.Nodras.end(),
                           [&](const Nodra& n) { return n.Fingerprint == fingerprint; });
    if (it == s.Nodras.end()) return fail("this nodra has not joined this relay");
    it->Outside = outside;
    // true even when Outside already had this value, so the state is written either way.
    return true;
  });
}

}  // namespace nodra
