/*
 * Writes JSON with `<`, `>`, `&`, U+2028 and U+2029 escaped, and reads members into typed outputs
 * with uniform messages. writeJSON dumps first and then rewrites bytes, and parseJSON uses the
 * non-throwing parser. Each reader looks its key up through member, then checks the type and
 * builds a "json: KEY is TYPE, not WANT" error through wrongType and typeName. readStrings uses
 * readArray for the presence and list checks.
 */
#include "util/json.h"

#include <fmt/format.h>

namespace nodra {
namespace {

// Folds only the letters A-Z; every other byte, including UTF-8 multibyte text, must match
// exactly, so "Ä" and "ä" differ.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The words used in messages; all three number kinds collapse to "a number", and any remaining
// value type falls to "null".
std::string_view typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "text";
    case Json::value_t::boolean:
      return "true or false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

// Key "port" holding "80" where a whole number is wanted gives: json: "port" is text, not a whole
// number.
Error wrongType(std::string_view key, const Json& v, std::string_view want) {
  return Error(fmt::format("json: \"{}\" is {}, not {}", key, typeName(v), want));
}

}  // namespace

std::string writeJSON(const Json& value, int indent) {
  // The replace handler turns invalid UTF-8 in strings into U+FFFD instead of throwing;
  // ensure_ascii false leaves other non-ASCII text as raw UTF-8 bytes for the loop below.
  std::string raw = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 and U+2029 arrive as E2 80 A8 and E2 80 A9; the bounds test keeps the lookahead
      // inside raw, and skipping two bytes consumes the rest of the sequence.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<Json> parseJSON(std::string_view text) {
  // With exceptions off, a parse error, including trailing content after the value, yields a
  // discarded value instead of throwing.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) {
    // Only an empty or all-whitespace text gets the end-of-input message.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return fail("unexpected end of JSON input");
    }
    return fail("invalid JSON");
  }
  return value;
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  if (auto it = obj.find(key); it != obj.end()) {
    found = &*it;
  } else {
    // The folded scan visits every member and keeps the last match, so with both "Name" and "NAME"
    // set, key "name" finds "NAME".
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      if (equalFoldASCII(it2.key(), key)) found = &it2.value();
    }
  }
  // An exact match holding null does not fall back to a folded one: {"a":null,"A":1} with key "a"
  // gives nullptr.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

Result<> readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return fail(wrongType(key, *v, "text"));
  out = v->get<std::string>();
  return {};
}

Result<> readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return fail(wrongType(key, *v, "true or false"));
  out = v->get<bool>();
  return {};
}

Result<> readInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  // Floats end here even when whole, so 3.0 fails like 2.5.
  return fail(wrongType(key, *v, "a whole number"));
}

Result<> readTime(const Json& obj, std::string_view key, Time& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return fail(wrongType(key, *v, "an RFC 3339 time"));
  auto t = Time::parseRFC3339(v->get_ref<const std::string&>());
  // The time parser's error is passed on as it is, without the key.
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

Result<> readStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  auto arr = readArray(obj, key);
  if (!arr) return fail(arr.error());
  if (*arr == nullptr) return {};
  // Items go into a local list so out stays unchanged when any element is not text; that message
  // names the list's key, not the index.
  std::vector<std::string> items;
  for (const Json& item : **arr) {
    if (!item.is_string()) return fail(wrongType(key, item, "text"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

// A missing or null member is a success with nullptr, which callers must test.
Result<const Json*> readArray(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) return fail(wrongType(key, *v, "a list"));
  return v;
}

Result<> expectObject(const Json& value, std::string_view what) {
  if (value.is_object()) return {};
  return fail(fmt::format("json: {} is {}, not an object", what, typeName(value)));
}

}  // namespace nodra
