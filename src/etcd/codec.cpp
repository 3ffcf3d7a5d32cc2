/*
 * Turns the client's request structs into the JSON bodies of etcd's v3 gateway and reads its
 * answers back into structs, with no I/O. Encoders write keys and values as base64, 64-bit numbers
 * as JSON text, and leave out fields that are zero, false or empty. Decoders read every field
 * through readNumber, readBytes and readObject, so an absent field keeps the struct's zero and a
 * field of the wrong type fails with a "json: ..." error. Watch lines, keep-alive lines and
 * refusals all read their error through decodeStreamError, and the answer encoders write the same
 * zero-omitting form that the decoders read.
 */
#include "etcd/codec.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <limits>

namespace nodra::etcd {
namespace {

// Gives etcd's gRPC codes their own error category, so an Error built from a Status can be told
// apart from system errors that have the same number.
class StatusCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "etcd"; }
  std::string message(int code) const override {
    // Indexed by code, in gRPC order from 0 ("ok") to 16: code 14 gives "unavailable", and
    // Status's values match these positions.
    static constexpr const char* kNames[] = {"ok",
                                             "canceled",
                                             "unknown",
                                             "invalid argument",
                                             "deadline exceeded",
                                             "not found",
                                             "already exists",
                                             "permission denied",
                                             "resource exhausted",
                                             "failed precondition",
                                             "aborted",
                                             "out of range",
                                             "unimplemented",
                                             "internal",
                                             "unavailable",
                                             "data loss",
                                             "unauthenticated"};
    // Codes outside the table, such as -1 or 17, still get a message, "code 17", instead of
    // reading past the array.
    if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
    return fmt::format("code {}", code);
  }
};

// The one text shared by every field-type failure, e.g. json: "revision" is not a whole number.
Error wrong(std::string_view key, std::string_view want) {
  return Error(fmt::format("json: \"{}\" is not {}", key, want));
}

// A 64-bit number as etcd writes it (JSON text) or as a plain JSON number.
template <typename T>
Result<> readNumber(const Json& obj, std::string_view key, T& out) {
  // An absent key returns success and leaves out as it was, so the caller's default of zero
  // stands.
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    T n{};
    // Text must be a whole number in T's range with nothing after it: "12x" stops early and ""
    // matches nothing, so both fail; for an unsigned T a leading '-' fails in from_chars.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return fail(wrong(key, "a whole number"));
    }
    out = n;
    return {};
  }
  // Signed JSON integers: a negative one fails for an unsigned T, and otherwise it is cast to T.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    int64_t n = v->get<int64_t>();
    if (n < 0 && std::is_unsigned_v<T>) return fail(wrong(key, "a whole number"));
    if (std::is_signed_v<T> || n >= 0) {
      out = static_cast<T>(n);
      return {};
    }
  }
  // Unsigned JSON integers are kept only up to T's maximum, so 2^63 fails for int64_t and passes
  // for uint64_t.
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(n);
      return {};
    }
  }
  // Reached by floats, booleans, objects and out-of-range integers.
  return fail(wrong(key, "a whole number"));
}

Result<> readBytes(const Json& obj, std::string_view key, std::string& out) {
  std::string text;
  // readString checks the type first; the presence check after it keeps out unchanged for an
  // absent key instead of decoding empty text.
  if (auto r = readString(obj, key, text); !r) return r;
  if (member(obj, key) == nullptr) return {};
  // An empty string is valid base64 and gives empty bytes.
  auto bytes = unbase64(text);
  if (!bytes) return fail(wrong(key, "base64"));
  out = std::move(*bytes);
  return {};
}

// An optional nested object; absent leaves nothing to read.
Result<const Json*> readObject(const Json& obj, std::string_view key) {
  // nullptr in the result means absent, which callers treat as all zeros; only a present
  // non-object fails.
  const Json* v = member(obj, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) return fail(wrong(key, "an object"));
  return v;
}

// Ends the enclosing function on a failed Result<>, re-wrapping the error with fail because the
// enclosing function returns a different Result type.
#define NODRA_TRY(expr)                                 \
  do {                                                  \
    if (auto r_ = (expr); !r_) return fail(r_.error()); \
  } while (0)

Result<Header> decodeHeader(const Json& j) {
  Header h;
  auto obj = readObject(j, "header");
  if (!obj) return fail(obj.error());
  // An answer without "header" gives a header of zeros rather than an error.
  if (*obj == nullptr) return h;
  NODRA_TRY(readNumber(**obj, "cluster_id", h.clusterId));
  NODRA_TRY(readNumber(**obj, "member_id", h.memberId));
  NODRA_TRY(readNumber(**obj, "revision", h.revision));
  NODRA_TRY(readNumber(**obj, "raft_term", h.raftTerm));
  return h;
}

// Each field is optional; a missing one stays zero, as etcd leaves zeros out.
Result<KeyValue> decodeKv(const Json& j) {
  if (!j.is_object()) return fail("json: a key-value is not an object");
  KeyValue kv;
  NODRA_TRY(readBytes(j, "key", kv.key));
  NODRA_TRY(readNumber(j, "create_revision", kv.createRevision));
  NODRA_TRY(readNumber(j, "mod_revision", kv.modRevision));
  NODRA_TRY(readNumber(j, "version", kv.version));
  NODRA_TRY(readBytes(j, "value", kv.value));
  NODRA_TRY(readNumber(j, "lease", kv.lease));
  return kv;
}

// An absent list gives an empty vector; the first bad item fails the whole list.
Result<std::vector<KeyValue>> decodeKvs(const Json& j, std::string_view key) {
  std::vector<KeyValue> out;
  auto list = readArray(j, key);
  if (!list) return fail(list.error());
  if (*list == nullptr) return out;
  for (const Json& item : **list) {
    auto kv = decodeKv(item);
    if (!kv) return fail(kv.error());
    out.push_back(std::move(*kv));
  }
  return out;
}

// Absent gives an empty optional, so a caller can tell "no previous value" from a value of zeros.
Result<std::optional<KeyValue>> decodeOptionalKv(const Json& j, std::string_view key) {
  auto obj = readObject(j, key);
  if (!obj) return fail(obj.error());
  if (*obj == nullptr) return std::optional<KeyValue>();
  auto kv = decodeKv(**obj);
  if (!kv) return fail(kv.error());
  return std::optional<KeyValue>(std::move(*kv));
}

// A missing type and "PUT" both keep the default Put; etcd leaves out PUT, which is the zero of
// its enum.
Result<Event> decodeEvent(const Json& j) {
  if (!j.is_object()) return fail("json: an event is not an object");
  Event e;
  std::string type;
  NODRA_TRY(readString(j, "type", type));
  if (type == "DELETE") {
    e.type = Event::Type::Delete;
  } else if (!type.empty() && type != "PUT") {
    return fail(fmt::format("json: \"type\" is not PUT or DELETE but {}", type));
  }
  auto kv = decodeOptionalKv(j, "kv");
  if (!kv) return fail(kv.error());
  // A missing kv leaves the event's default KeyValue.
  if (*kv) e.kv = std::move(**kv);
  auto prev = decodeOptionalKv(j, "prev_kv");
  if (!prev) return fail(prev.error());
  e.prevKv = std::move(*prev);
  return e;
}

// Callers check that "error" is present before calling, so err is never null here.
Result<StreamError> decodeStreamError(const Json& j) {
  StreamError e;
  const Json* err = member(j, "error");
  // The stream form: {"error":{"grpc_code":N,"message":"..."}}, with code and text nested in the
  // object.
  if (err->is_object()) {
    int64_t code = 0;
    NODRA_TRY(readNumber(*err, "grpc_code", code));
    NODRA_TRY(readString(*err, "message", e.message));
    e.code = static_cast<int>(code);
    return e;
  }
  // The form of a refused unary call: {"error":"...","code":14,"message":"..."}.
  if (!err->is_string()) return fail(wrong("error", "an object or text"));
  // The error text is kept only as a fallback; a top-level "message", when present, replaces it on
  // the next reads.
  e.message = err->get<std::string>();
  int64_t code = 0;
  NODRA_TRY(readNumber(j, "code", code));
  NODRA_TRY(readString(j, "message", e.message));
  e.code = static_cast<int>(code);
  return e;
}

// Every answer and stream line is an object at the top; an array or bare value fails here instead
// of in the decoders.
Result<Json> parseObject(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("json: the answer is not an object");
  return j;
}

// Both widths go out as decimal text, the form etcd writes its 64-bit numbers in.
Json number(int64_t n) { return Json(std::to_string(n)); }
Json number(uint64_t n) { return Json(std::to_string(n)); }

// The trailing return covers an enum value outside the named ones, which the switch does not
// match.
std::string_view targetName(Compare::Target t) {
  switch (t) {
    case Compare::Target::Version:
      return "VERSION";
    case Compare::Target::Create:
      return "CREATE";
    case Compare::Target::Mod:
      return "MOD";
    case Compare::Target::Value:
      return "VALUE";
    case Compare::Target::Lease:
      return "LEASE";
  }
  return "MOD";
}

std::string_view resultName(Compare::Result r) {
  switch (r) {
    case Compare::Result::Equal:
      return "EQUAL";
    case Compare::Result::Greater:
      return "GREATER";
    case Compare::Result::Less:
      return "LESS";
    case Compare::Result::NotEqual:
      return "NOT_EQUAL";
  }
  return "EQUAL";
}

// The compared number goes under the field that target names, so Compare::Mod(k, 7) sends
// "mod_revision":"7" with target MOD; Value sends the base64 value instead of a number.
Json encode(const Compare& c) {
  Json j = {{"key", base64(c.key)}};
  if (!c.rangeEnd.empty()) j["range_end"] = base64(c.rangeEnd);
  j["target"] = targetName(c.target);
  j["result"] = resultName(c.result);
  switch (c.target) {
    case Compare::Target::Version:
      j["version"] = number(c.number);
      break;
    case Compare::Target::Create:
      j["create_revision"] = number(c.number);
      break;
    case Compare::Target::Mod:
      j["mod_revision"] = number(c.number);
      break;
    case Compare::Target::Value:
      j["value"] = base64(c.value);
      break;
    case Compare::Target::Lease:
      j["lease"] = number(c.number);
      break;
  }
  return j;
}

// Wraps each operation under its gateway name; anything not a range or put is read as a delete.
Json encode(const Op& op) {
  if (const auto* r = std::get_if<RangeRequest>(&op)) return {{"request_range", encode(*r)}};
  if (const auto* p = std::get_if<PutRequest>(&op)) return {{"request_put", encode(*p)}};
  return {{"request_delete_range", encode(std::get<DeleteRequest>(op))}};
}

Json encodeOps(const std::vector<Op>& ops) {
  Json list = Json::array();
  for (const Op& op : ops) list.push_back(encode(op));
  return list;
}

Json encode(const Event& e) {
  Json j = Json::object();
  // A Put writes no type, since PUT is the zero that decodeEvent assumes.
  if (e.type == Event::Type::Delete) j["type"] = "DELETE";
  // kv is always written, even when every field is zero, so it encodes as {}.
  j["kv"] = encode(e.kv);
  if (e.prevKv) j["prev_kv"] = encode(*e.prevKv);
  return j;
}

Json encodeKvs(const std::vector<KeyValue>& kvs) {
  Json list = Json::array();
  for (const KeyValue& kv : kvs) list.push_back(encode(kv));
  return list;
}

Json encode(const PutResponse& r) {
  Json j = {{"header", encode(r.header)}};
  if (r.prevKv) j["prev_kv"] = encode(*r.prevKv);
  return j;
}

Json encode(const DeleteResponse& r) {
  Json j = {{"header", encode(r.header)}};
  // Zero deleted and an empty list are left out, matching the decoder's defaults.
  if (r.deleted != 0) j["deleted"] = number(r.deleted);
  if (!r.prevKvs.empty()) j["prev_kvs"] = encodeKvs(r.prevKvs);
  return j;
}

}  // namespace

// One static instance, so every error_code in this category shares one category address, which is
// what std::error_code compares.
const std::error_category& statusCategory() {
  static const StatusCategory category;
  return category;
}

// Found by argument-dependent lookup together with the is_error_code_enum specialization, so a
// Status converts implicitly to std::error_code.
std::error_code make_error_code(Status s) {
  return std::error_code(static_cast<int>(s), statusCategory());
}

std::string base64(std::string_view bytes) {
  // Four characters for every started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the number of characters it wrote, which trims the string to its exact
  // length.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  // Only padded base64 is accepted, so the length must be a multiple of four.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=') {
      // Padding only at the end, at most two.
      if (i + 2 < text.size()) return std::nullopt;
      pad++;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  // EVP_DecodeBlock writes three bytes for every four characters, padding included.
  std::string out(text.size() / 4 * 3, '\0');
  // Empty text decodes to empty bytes without calling OpenSSL.
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // The count EVP_DecodeBlock returns still includes the zero bytes that padding stands for, so
  // one byte per '=' is taken off: four characters with two '=' give 3 bytes and keep 1.
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Works from the right: a last byte of 0xff cannot be raised, so it is dropped and the one before
// it is tried; "a\xff" becomes "b".
std::string prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  // Reached when every byte was 0xff or the prefix was empty.
  return std::string(1, '\0');
}

// Each factory sets only key, target and the compared value; result stays Equal and rangeEnd stays
// empty, so the compare covers the one key.
Compare Compare::Mod(std::string key, int64_t revision) {
  return {.key = std::move(key), .target = Target::Mod, .number = revision};
}
Compare Compare::Version(std::string key, int64_t version) {
  return {.key = std::move(key), .target = Target::Version, .number = version};
}
Compare Compare::Create(std::string key, int64_t revision) {
  return {.key = std::move(key), .target = Target::Create, .number = revision};
}
Compare Compare::Value(std::string key, std::string value) {
  return {.key = std::move(key), .target = Target::Value, .value = std::move(value)};
}

// Only non-default fields go out: a request for one key at the newest revision sends nothing but
// "key".
Json encode(const RangeRequest& r) {
  Json j = {{"key", base64(r.key)}};
  if (!r.rangeEnd.empty()) j["range_end"] = base64(r.rangeEnd);
  if (r.limit != 0) j["limit"] = number(r.limit);
  if (r.revision != 0) j["revision"] = number(r.revision);
  if (r.keysOnly) j["keys_only"] = true;
  if (r.countOnly) j["count_only"] = true;
  if (r.serializable) j["serializable"] = true;
  return j;
}

// Key and value are always sent, even when empty; lease 0 means none and is left out.
Json encode(const PutRequest& r) {
  Json j = {{"key", base64(r.key)}, {"value", base64(r.value)}};
  if (r.lease != 0) j["lease"] = number(r.lease);
  if (r.prevKv) j["prev_kv"] = true;
  return j;
}

Json encode(const DeleteRequest& r) {
  Json j = {{"key", base64(r.key)}};
  if (!r.rangeEnd.empty()) j["range_end"] = base64(r.rangeEnd);
  if (r.prevKv) j["prev_kv"] = true;
  return j;
}

// Empty lists are left out, so an empty transaction encodes as {}.
Json encode(const TxnRequest& r) {
  Json j = Json::object();
  if (!r.compare.empty()) {
    Json list = Json::array();
    for (const Compare& c : r.compare) list.push_back(encode(c));
    j["compare"] = std::move(list);
  }
  if (!r.success.empty()) j["success"] = encodeOps(r.success);
  if (!r.failure.empty()) j["failure"] = encodeOps(r.failure);
  return j;
}

// The gateway's watch stream takes the request wrapped as a create_request.
Json encode(const WatchRequest& r) {
  Json c = {{"key", base64(r.key)}};
  if (!r.rangeEnd.empty()) c["range_end"] = base64(r.rangeEnd);
  if (r.startRevision != 0) c["start_revision"] = number(r.startRevision);
  if (r.prevKv) c["prev_kv"] = true;
  if (r.progressNotify) c["progress_notify"] = true;
  return {{"create_request", std::move(c)}};
}

// "more" and "count" are read after the keys; without a limit etcd leaves "more" out and it reads
// as false.
Result<RangeResponse> decodeRange(const Json& j) {
  if (!j.is_object()) return fail("json: a range answer is not an object");
  RangeResponse r;
  auto h = decodeHeader(j);
  if (!h) return fail(h.error());
  r.header = *h;
  auto kvs = decodeKvs(j, "kvs");
  if (!kvs) return fail(kvs.error());
  r.kvs = std::move(*kvs);
  NODRA_TRY(readBool(j, "more", r.more));
  NODRA_TRY(readNumber(j, "count", r.count));
  return r;
}

Result<PutResponse> decodePut(const Json& j) {
  if (!j.is_object()) return fail("json: a put answer is not an object");
  PutResponse r;
  auto h = decodeHeader(j);
  if (!h) return fail(h.error());
  r.header = *h;
  auto prev = decodeOptionalKv(j, "prev_kv");
  if (!prev) return fail(prev.error());
  r.prevKv = std::move(*prev);
  return r;
}

Result<DeleteResponse> decodeDelete(const Json& j) {
  if (!j.is_object()) return fail("json: a delete answer is not an object");
  DeleteResponse r;
  auto h = decodeHeader(j);
  if (!h) return fail(h.error());
  r.header = *h;
  NODRA_TRY(readNumber(j, "deleted", r.deleted));
  auto prev = decodeKvs(j, "prev_kvs");
  if (!prev) return fail(prev.error());
  r.prevKvs = std::move(*prev);
  return r;
}

// An answer without "responses" returns with an empty list, which is what etcd sends when no
// operation ran.
Result<TxnResponse> decodeTxn(const Json& j) {
  if (!j.is_object()) return fail("json: a transaction answer is not an object");
  TxnResponse r;
  auto h = decodeHeader(j);
  if (!h) return fail(h.error());
  r.header = *h;
  NODRA_TRY(readBool(j, "succeeded", r.succeeded));
  auto list = readArray(j, "responses");
  if (!list) return fail(list.error());
  if (*list == nullptr) return r;
  for (const Json& item : **list) {
    if (!item.is_object()) return fail("json: a transaction's answer is not an object");
    // The keys are tried in this order and the first one present decides the kind; an item with
    // none of the three fails.
    if (const Json* range = member(item, "response_range")) {
      auto one = decodeRange(*range);
      if (!one) return fail(one.error());
      r.responses.emplace_back(std::move(*one));
    } else if (const Json* put = member(item, "response_put")) {
      auto one = decodePut(*put);
      if (!one) return fail(one.error());
      r.responses.emplace_back(std::move(*one));
    } else if (const Json* del = member(item, "response_delete_range")) {
      auto one = decodeDelete(*del);
      if (!one) return fail(one.error());
      r.responses.emplace_back(std::move(*one));
    } else {
      return fail("json: a transaction's answer is no range, put or delete");
    }
  }
  return r;
}

Result<Lease> decodeLeaseGrant(const Json& j) {
  if (!j.is_object()) return fail("json: a lease answer is not an object");
  Lease l;
  // The grant can answer 200 with an "error" text, which is turned into a failure here after the
  // numbers are read.
  NODRA_TRY(readNumber(j, "ID", l.id));
  NODRA_TRY(readNumber(j, "TTL", l.ttl));
  std::string error;
  NODRA_TRY(readString(j, "error", error));
  if (!error.empty()) return fail(error);
  // A lease without an ID cannot be kept alive or revoked, so a zero ID fails.
  if (l.id == 0) return fail("json: the lease answer has no ID");
  return l;
}

Result<LeaseStatus> decodeLeaseTimeToLive(const Json& j) {
  if (!j.is_object()) return fail("json: a lease answer is not an object");
  LeaseStatus l;
  NODRA_TRY(readNumber(j, "ID", l.id));
  NODRA_TRY(readNumber(j, "TTL", l.ttl));
  NODRA_TRY(readNumber(j, "grantedTTL", l.grantedTtl));
  std::vector<std::string> keys;
  NODRA_TRY(readStrings(j, "keys", keys));
  // Each attached key arrives as base64; one that does not decode fails the whole answer.
  for (const std::string& k : keys) {
    auto bytes = unbase64(k);
    if (!bytes) return fail(wrong("keys", "a list of base64"));
    l.keys.push_back(std::move(*bytes));
  }
  return l;
}

Result<WatchMessage> decodeWatchLine(std::string_view line) {
  auto j = parseObject(line);
  if (!j) return fail(j.error());
  WatchMessage m;
  // An error line takes precedence: when "error" is present, "result" is not read at all.
  if (member(*j, "error") != nullptr) {
    auto e = decodeStreamError(*j);
    if (!e) return fail(e.error());
    m.error = std::move(*e);
    return m;
  }
  auto result = readObject(*j, "result");
  if (!result) return fail(result.error());
  if (*result == nullptr) return fail("json: a stream line with neither result nor error");
  const Json& r = **result;
  auto h = decodeHeader(r);
  if (!h) return fail(h.error());
  m.header = *h;
  NODRA_TRY(readNumber(r, "watch_id", m.watchId));
  NODRA_TRY(readBool(r, "created", m.created));
  NODRA_TRY(readBool(r, "canceled", m.canceled));
  // compact_revision and cancel_reason are read even without canceled; they stay zero and empty
  // when absent.
  NODRA_TRY(readNumber(r, "compact_revision", m.compactRevision));
  NODRA_TRY(readString(r, "cancel_reason", m.cancelReason));
  NODRA_TRY(readBool(r, "fragment", m.fragment));
  auto events = readArray(r, "events");
  if (!events) return fail(events.error());
  // A progress notification has no events, so an absent list leaves the vector empty.
  if (*events != nullptr) {
    for (const Json& item : **events) {
      auto e = decodeEvent(item);
      if (!e) return fail(e.error());
      m.events.push_back(std::move(*e));
    }
  }
  return m;
}

Result<int64_t> decodeKeepAliveLine(std::string_view line) {
  auto j = parseObject(line);
  if (!j) return fail(j.error());
  if (member(*j, "error") != nullptr) {
    auto e = decodeStreamError(*j);
    if (!e) return fail(e.error());
    // etcd's code becomes a Status error code, so callers can test Error::is(Status::NotFound) on
    // a keep-alive failure.
    return fail(Error(e->message, make_error_code(static_cast<Status>(e->code))));
  }
  auto result = readObject(*j, "result");
  if (!result) return fail(result.error());
  if (*result == nullptr) return fail("json: a stream line with neither result nor error");
  int64_t ttl = 0;
  // An absent TTL stays 0, which is how an ended lease is reported.
  NODRA_TRY(readNumber(**result, "TTL", ttl));
  return ttl;
}

// Any body that is not an object with "error", or whose error does not read, gives nullopt, so the
// caller can fall back to its own error.
std::optional<StreamError> decodeRefusal(std::string_view body) {
  auto j = parseObject(body);
  if (!j || member(*j, "error") == nullptr) return std::nullopt;
  auto e = decodeStreamError(*j);
  if (!e) return std::nullopt;
  return *e;
}

// Answer encoders leave zeros out as etcd does, so decoding their output gives back the same
// struct.
Json encode(const Header& h) {
  Json j = Json::object();
  if (h.clusterId != 0) j["cluster_id"] = number(h.clusterId);
  if (h.memberId != 0) j["member_id"] = number(h.memberId);
  if (h.revision != 0) j["revision"] = number(h.revision);
  if (h.raftTerm != 0) j["raft_term"] = number(h.raftTerm);
  return j;
}

Json encode(const KeyValue& kv) {
  Json j = Json::object();
  if (!kv.key.empty()) j["key"] = base64(kv.key);
  if (kv.createRevision != 0) j["create_revision"] = number(kv.createRevision);
  if (kv.modRevision != 0) j["mod_revision"] = number(kv.modRevision);
  if (kv.version != 0) j["version"] = number(kv.version);
  if (!kv.value.empty()) j["value"] = base64(kv.value);
  if (kv.lease != 0) j["lease"] = number(kv.lease);
  return j;
}

Json encode(const RangeResponse& r) {
  Json j = {{"header", encode(r.header)}};
  if (!r.kvs.empty()) j["kvs"] = encodeKvs(r.kvs);
  if (r.more) j["more"] = true;
  if (r.count != 0) j["count"] = number(r.count);
  return j;
}

Json encode(const TxnResponse& r) {
  Json j = {{"header", encode(r.header)}};
  if (r.succeeded) j["succeeded"] = true;
  if (!r.responses.empty()) {
    Json list = Json::array();
    for (const OpResponse& op : r.responses) {
      if (const auto* range = std::get_if<RangeResponse>(&op)) {
        list.push_back({{"response_range", encode(*range)}});
      } else if (const auto* put = std::get_if<PutResponse>(&op)) {
        list.push_back({{"response_put", encode(*put)}});
      } else {
        list.push_back({{"response_delete_range", encode(std::get<DeleteResponse>(op))}});
      }
    }
    j["responses"] = std::move(list);
  }
  return j;
}

Json encode(const WatchMessage& m) {
  if (m.error) {
    Json e = Json::object();
    // Errors are written in the stream form, nested under "error", that decodeStreamError reads
    // first.
    if (m.error->code != 0) e["grpc_code"] = m.error->code;
    if (!m.error->message.empty()) e["message"] = m.error->message;
    return {{"error", std::move(e)}};
  }
  Json r = {{"header", encode(m.header)}};
  if (m.watchId != 0) r["watch_id"] = number(m.watchId);
  if (m.created) r["created"] = true;
  if (m.canceled) r["canceled"] = true;
  if (m.compactRevision != 0) r["compact_revision"] = number(m.compactRevision);
  if (!m.cancelReason.empty()) r["cancel_reason"] = m.cancelReason;
  if (m.fragment) r["fragment"] = true;
  if (!m.events.empty()) {
    Json list = Json::array();
    for (const Event& e : m.events) list.push_back(encode(e));
    r["events"] = std::move(list);
  }
  return {{"result", std::move(r)}};
}

// The cap goes into the text, e.g. "etcd sent a line longer than 67108864 bytes" for a cap of 64
// << 20.
Error LineSplitter::tooLong() const {
  return Error(fmt::format("etcd sent a line longer than {} bytes", maxLine_));
}

}  // namespace nodra::etcd
