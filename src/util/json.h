// The one place that fixes how JSON is written and read.
//
// Written: keys in the order they were set (ordered_json), "<", ">" and "&"
// (and U+2028, U+2029) escaped as \u003c, \u003e, \u0026, so a file or line
// can be pasted into HTML or a shell without surprises; compact or indented.
// Read: unknown keys are ignored, a key matches exactly first and otherwise
// without regard to ASCII case, null counts as missing, a wrong type fails.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace nodra {

using Json = nlohmann::ordered_json;

// Compact when indent < 0, else members on lines of their own with that indent.
std::string writeJSON(const Json& value, int indent = -1);
// Parses one JSON text; trailing garbage and an empty text fail.
Result<Json> parseJSON(std::string_view text);

// Finds key in obj: exact match first, then ASCII case-insensitive; null
// values count as missing. Returns nullptr when absent.
const Json* member(const Json& obj, std::string_view key);

// Read a member into out, leaving out untouched when it is missing. A value
// of the wrong type fails with a message naming the key.
Result<> readString(const Json& obj, std::string_view key, std::string& out);
Result<> readBool(const Json& obj, std::string_view key, bool& out);
Result<> readInt(const Json& obj, std::string_view key, int64_t& out);
Result<> readTime(const Json& obj, std::string_view key, Time& out);
Result<> readStrings(const Json& obj, std::string_view key, std::vector<std::string>& out);
// Checks that a member, when present, is an array and returns it (or nullptr).
Result<const Json*> readArray(const Json& obj, std::string_view key);
// Fails unless value is an object; what names the thing for the message.
Result<> expectObject(const Json& value, std::string_view what);

}  // namespace nodra
