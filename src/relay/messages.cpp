/*
 * Converts the protocol records to and from Json trees. Writers emit keys in a fixed order and
 * skip fields that are false, empty or zero, except Op and both Peer keys. Readers first check the
 * value is an object, treating null as a no-op, then read each field in turn through NODRA_TRY, so
 * the first bad field ends the read; fields already read stay set in the record.
 */
#include "relay/messages.h"

namespace nodra::relay {
namespace {

// Go-like decoding: only an object (or null) can fill a record.
Result<bool> objectOrNull(const Json& v) {
  // False means null: callers then succeed and leave the record untouched.
  if (v.is_null()) return false;
  if (!v.is_object()) return fail("json: a message must be an object");
  return true;
}

// Returns the error of a failed Result from the enclosing function; the if-initializer scopes r_
// to each use.
#define NODRA_TRY(expr)              \
  do {                               \
    if (auto r_ = (expr); !r_) {     \
      return std::unexpected(r_.error()); \
    }                                \
  } while (0)

}  // namespace

Json toJson(const Hello& m) {
  Json j = Json::object();
  // Op is written even when empty, unlike every other Hello field.
  j["op"] = m.Op;
  if (!m.Code.empty()) j["code"] = m.Code;
  if (!m.Name.empty()) j["name"] = m.Name;
  if (m.Outside) j["outside"] = true;
  if (!m.ID.empty()) j["id"] = m.ID;
  if (!m.Kind.empty()) j["kind"] = m.Kind;
  if (!m.Fingerprint.empty()) j["fingerprint"] = m.Fingerprint;
  if (!m.From.empty()) j["from"] = m.From;
  return j;
}

Json toJson(const Peer& m) {
  Json j = Json::object();
  // Both keys are written even when empty, unlike the other records.
  j["name"] = m.Name;
  j["fingerprint"] = m.Fingerprint;
  return j;
}

Json toJson(const Reply& m) {
  Json j = Json::object();
  if (m.OK) j["ok"] = true;
  if (!m.Problem.empty()) j["problem"] = m.Problem;
  if (!m.Name.empty()) j["name"] = m.Name;
  // An empty list writes no key at all.
  if (!m.Nodras.empty()) {
    Json list = Json::array();
    for (const auto& p : m.Nodras) list.push_back(toJson(p));
    j["nodras"] = std::move(list);
  }
  if (!m.Held.empty()) j["held"] = m.Held;
  return j;
}

Json toJson(const Open& m) {
  Json j = Json::object();
  if (!m.Open.empty()) j["open"] = m.Open;
  if (!m.Kind.empty()) j["kind"] = m.Kind;
  if (!m.From.empty()) j["from"] = m.From;
  if (m.Ping) j["ping"] = true;
  return j;
}

Json toJson(const Say& m) {
  Json j = Json::object();
  if (m.Ping) j["ping"] = true;
  if (!m.Block.empty()) j["block"] = m.Block;
  if (m.Until != 0) j["until"] = m.Until;
  if (!m.Unblock.empty()) j["unblock"] = m.Unblock;
  return j;
}

Result<> fromJson(const Json& v, Hello& m) {
  auto obj = objectOrNull(v);
  if (!obj) return fail(obj.error());
  if (!*obj) return {};
  NODRA_TRY(readString(v, "op", m.Op));
  NODRA_TRY(readString(v, "code", m.Code));
  NODRA_TRY(readString(v, "name", m.Name));
  NODRA_TRY(readBool(v, "outside", m.Outside));
  NODRA_TRY(readString(v, "id", m.ID));
  NODRA_TRY(readString(v, "kind", m.Kind));
  NODRA_TRY(readString(v, "fingerprint", m.Fingerprint));
  NODRA_TRY(readString(v, "from", m.From));
  return {};
}

Result<> fromJson(const Json& v, Peer& m) {
  auto obj = objectOrNull(v);
  if (!obj) return fail(obj.error());
  if (!*obj) return {};
  NODRA_TRY(readString(v, "name", m.Name));
  NODRA_TRY(readString(v, "fingerprint", m.Fingerprint));
  return {};
}

Result<> fromJson(const Json& v, Reply& m) {
  auto obj = objectOrNull(v);
  if (!obj) return fail(obj.error());
  if (!*obj) return {};
  NODRA_TRY(readBool(v, "ok", m.OK));
  NODRA_TRY(readString(v, "problem", m.Problem));
  NODRA_TRY(readString(v, "name", m.Name));
  // A null result leaves m.Nodras as it was; otherwise the list is cleared first, so it replaces
  // rather than appends.
  auto list = readArray(v, "nodras");
  if (!list) return fail(list.error());
  if (*list != nullptr) {
    m.Nodras.clear();
    for (const auto& e : **list) {
      Peer p;
      // A bad element fails the whole Reply, with the Peers before it already pushed into
      // m.Nodras.
      NODRA_TRY(fromJson(e, p));
      m.Nodras.push_back(std::move(p));
    }
  }
  NODRA_TRY(readString(v, "held", m.Held));
  return {};
}

Result<> fromJson(const Json& v, Open& m) {
  auto obj = objectOrNull(v);
  if (!obj) return fail(obj.error());
  if (!*obj) return {};
  NODRA_TRY(readString(v, "open", m.Open));
  NODRA_TRY(readString(v, "kind", m.Kind));
  NODRA_TRY(readString(v, "from", m.From));
  NODRA_TRY(readBool(v, "ping", m.Ping));
  return {};
}

Result<> fromJson(const Json& v, Say& m) {
  auto obj = objectOrNull(v);
  if (!obj) return fail(obj.error());
  if (!*obj) return {};
  NODRA_TRY(readBool(v, "ping", m.Ping));
  NODRA_TRY(readString(v, "block", m.Block));
  NODRA_TRY(readInt(v, "until", m.Until));
  NODRA_TRY(readString(v, "unblock", m.Unblock));
  return {};
}

}  // namespace nodra::relay
