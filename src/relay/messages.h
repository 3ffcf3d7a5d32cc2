// The messages of the nodra protocol: one JSON object per line, keys in the
// order below, fields marked "omitted when empty" left out when false, empty
// or zero. Reading matches keys exactly first and then without regard to case,
// ignores unknown keys, and fails on a value of the wrong type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace nodra::relay {

// The longest line the relay reads, its newline included.
inline constexpr size_t kMaxLine = 4096;

// Nodra to relay, the first line on every nodra connection.
struct Hello {
  std::string Op{};     // always written
  std::string Code{};   // "join": the join code
  std::string Name{};   // "join", "control", "dial"
  bool Outside = false;
  std::string ID{};     // "data": the token of the Open it answers
  // "forward", from another relay of the set: which connection it carries
  // ("data", "dial" or "outside"), the nodra's fingerprint, and the outside
  // client's address.
  std::string Kind{};
  std::string Fingerprint{};
  std::string From{};
};

// One connected nodra of the asking nodra's group; both keys always written.
struct Peer {
  std::string Name{};
  std::string Fingerprint{};
};

// Relay to nodra, at most one per connection.
struct Reply {
  bool OK = false;
  std::string Problem{};
  std::string Name{};
  std::vector<Peer> Nodras{};
  std::string Held{};
};

// Relay to nodra on the control session: a ping ({"ping":true}) or a request
// to open a data connection ("open", "kind", "from").
struct Open {
  std::string Open{};  // the token, 32 lower-case hex digits
  std::string Kind{};  // "outside" or "site"
  std::string From{};  // host:port of the client, or the dialling nodra's name
  bool Ping = false;
};

// Nodra to relay on the control session: a sign of life, and blocks.
struct Say {
  bool Ping = false;
  std::string Block{};
  int64_t Until = 0;
  std::string Unblock{};
};

Json toJson(const Hello& m);
Json toJson(const Peer& m);
Json toJson(const Reply& m);
Json toJson(const Open& m);
Json toJson(const Say& m);

// Fill the record from a parsed value; a value that is not an object (other
// than null, which leaves the record alone) or a field of the wrong type fails.
Result<> fromJson(const Json& v, Hello& m);
Result<> fromJson(const Json& v, Peer& m);
Result<> fromJson(const Json& v, Reply& m);
Result<> fromJson(const Json& v, Open& m);
Result<> fromJson(const Json& v, Say& m);

// The record as one line: compact JSON and a newline.
template <typename T>
std::string encodeLine(const T& m) {
  std::string s = writeJSON(toJson(m));
  s += '\n';
  return s;
}

// Decodes one line (its newline and surrounding white space allowed) into m.
// A line holding only null leaves m untouched; a second value fails.
template <typename T>
Result<> decodeLine(std::string_view line, T& m) {
  auto v = parseJSON(line);
  if (!v) return fail(v.error());
  return fromJson(*v, m);
}

}  // namespace nodra::relay
