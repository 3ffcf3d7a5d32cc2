// state.json: its written and read form, and the migration.
#include <fmt/format.h>

#include <algorithm>

#include "store/records.h"
#include "store/store.h"
#include "util/json.h"

namespace nodra {
namespace {

constexpr std::string_view kDefaultGroup = "default";

// Title is written only when non-empty; Created goes out as RFC 3339 text.
Json groupJSON(const Group& g) {
  Json j = Json::object();
  j["id"] = g.ID;
  if (!g.Title.empty()) j["title"] = g.Title;
  j["created"] = g.Created.rfc3339();
  return j;
}

// outside and held appear only when true, while group is always written, even when empty.
Json nodraJSON(const Nodra& n) {
  Json j = Json::object();
  j["fingerprint"] = n.Fingerprint;
  j["name"] = n.Name;
  if (n.Outside) j["outside"] = true;
  j["joined"] = n.Joined.rfc3339();
  j["group"] = n.Group;
  if (n.Held) j["held"] = true;
  return j;
}

Json codeJSON(const storedCode& c) {
  Json j = Json::object();
  j["hash"] = c.Hash;
  j["expires"] = c.Expires.rfc3339();
  j["group"] = c.Group;
  return j;
}

// Reads each element of the list at key with read; a missing or null list
// leaves out empty. Returns whether the list was there.
template <typename T, typename Read>
Result<bool> readList(const Json& obj, std::string_view key, std::vector<T>& out, Read read) {
  // readArray yields a pointer that is null when the key is missing or null; false then tells the
  // caller the list was absent, with out untouched.
  auto arr = readArray(obj, key);
  if (!arr) return fail(arr.error());
  if (*arr == nullptr) return false;
  for (const Json& item : **arr) {
    // Every element must be an object; the message names the list, as in: an element of "codes".
    if (auto ok = expectObject(item, fmt::format("an element of \"{}\"", key)); !ok) {
      return fail(ok.error());
    }
    T record;
    if (auto ok = read(item, record); !ok) return fail(ok.error());
    out.push_back(std::move(record));
  }
  return true;
}

Result<> readGroup(const Json& j, Group& g) {
  if (auto r = readString(j, "id", g.ID); !r) return r;
  if (auto r = readString(j, "title", g.Title); !r) return r;
  return readTime(j, "created", g.Created);
}

Result<> readNodra(const Json& j, Nodra& n) {
  if (auto r = readString(j, "fingerprint", n.Fingerprint); !r) return r;
  if (auto r = readString(j, "name", n.Name); !r) return r;
  if (auto r = readBool(j, "outside", n.Outside); !r) return r;
  if (auto r = readTime(j, "joined", n.Joined); !r) return r;
  if (auto r = readString(j, "group", n.Group); !r) return r;
  return readBool(j, "held", n.Held);
}

Result<> readCode(const Json& j, storedCode& c) {
  if (auto r = readString(j, "hash", c.Hash); !r) return r;
  if (auto r = readTime(j, "expires", c.Expires); !r) return r;
  return readString(j, "group", c.Group);
}

// Shared by the three decode functions: parse, require an object named by what, then fill a fresh
// record with read.
template <typename T, typename Read>
Result<T> decodeRecord(std::string_view text, std::string_view what, Read read) {
  auto j = parseJSON(text);
  if (!j) return fail(j.error());
  if (auto ok = expectObject(*j, what); !ok) return fail(ok.error());
  T record;
  if (auto ok = read(*j, record); !ok) return fail(ok.error());
  return record;
}

}  // namespace

namespace store {

// Compact, unlike encodeState, which indents by two.
std::string encodeRecord(const Group& g) { return writeJSON(groupJSON(g)); }
std::string encodeRecord(const Nodra& n) { return writeJSON(nodraJSON(n)); }
std::string encodeRecord(const storedCode& c) { return writeJSON(codeJSON(c)); }
Result<Group> decodeGroup(std::string_view text) {
  return decodeRecord<Group>(text, "a group", readGroup);
}
Result<Nodra> decodeNodra(std::string_view text) {
  return decodeRecord<Nodra>(text, "a nodra", readNodra);
}
Result<storedCode> decodeCode(std::string_view text) {
  return decodeRecord<storedCode>(text, "a code", readCode);
}

}  // namespace store

std::string encodeState(const State& s) {
  Json j = Json::object();
  // Empty groups and codes lists are left out entirely; nodras is the one list whose absence is
  // remembered.
  if (!s.Groups.empty()) {
    Json groups = Json::array();
    for (const Group& g : s.Groups) groups.push_back(groupJSON(g));
    j["groups"] = std::move(groups);
  }
  // An empty list from a file that had none is written as null, one that was listed as []:
  // decoding {"nodras": []} sets nodrasListed, so writing it back gives [] again.
  if (s.Nodras.empty() && !s.nodrasListed) {
    j["nodras"] = nullptr;
  } else {
    Json nodras = Json::array();
    for (const Nodra& n : s.Nodras) nodras.push_back(nodraJSON(n));
    j["nodras"] = std::move(nodras);
  }
  if (!s.Codes.empty()) {
    Json codes = Json::array();
    for (const storedCode& c : s.Codes) codes.push_back(codeJSON(c));
    j["codes"] = std::move(codes);
  }
  return writeJSON(j, 2) + "\n";
}

Result<State> decodeState(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return fail(j.error());
  // A file holding just null is an empty state, as the reader of the
  // original form took it.
  if (j->is_null()) return State{};
  // Any other value that is not an object, such as an array or a number, fails here.
  if (auto ok = expectObject(*j, "the state"); !ok) return fail(ok.error());
  State s;
  if (auto r = readList(*j, "groups", s.Groups, readGroup); !r) return fail(r.error());
  auto listed = readList(*j, "nodras", s.Nodras, readNodra);
  if (!listed) return fail(listed.error());
  s.nodrasListed = *listed;
  if (auto r = readList(*j, "codes", s.Codes, readCode); !r) return fail(r.error());
  return s;
}

// Checks only for empty groups on nodras and codes, not for a missing "default" group, matching
// migrate, which adds that group only after it changed a record.
bool State::needsMigration() const {
  return std::any_of(Nodras.begin(), Nodras.end(),
                     [](const Nodra& n) { return n.Group.empty(); }) ||
         std::any_of(Codes.begin(), Codes.end(),
                     [](const storedCode& c) { return c.Group.empty(); });
}

// For example, one nodra with an empty group and no groups at all: the nodra gets "default",
// changed becomes true, and Group{"default", "", now in UTC} is appended.
void State::migrate(const Time& now) {
  bool changed = false;
  for (Nodra& n : Nodras) {
    if (n.Group.empty()) {
      n.Group = kDefaultGroup;
      changed = true;
    }
  }
  for (storedCode& c : Codes) {
    if (c.Group.empty()) {
      c.Group = kDefaultGroup;
      changed = true;
    }
  }
  if (!changed) return;
  // An existing "default" group is kept as it is, so migrating never makes a second one.
  for (const Group& g : Groups) {
    if (g.ID == kDefaultGroup) return;
  }
  Groups.push_back(Group{std::string(kDefaultGroup), "", now.utc()});
}

}  // namespace nodra
