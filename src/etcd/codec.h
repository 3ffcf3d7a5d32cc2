// The forms of etcd's v3 JSON gateway: the requests we send and the answers
// we read. Keys and values travel as base64, 64-bit numbers as JSON text, and
// a field equal to zero, false or empty is left out, so a missing field reads
// as its zero. Pure functions: no I/O here, so the fuzzer reaches all of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace nodra::etcd {

// The gRPC status codes etcd answers with (in "code" of an error answer), as
// error codes: Error::is(Status::NotFound) asks whether etcd said so.
enum class Status {
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};
const std::error_category& statusCategory();
std::error_code make_error_code(Status s);

// Standard base64 with padding, as etcd writes it.
std::string base64(std::string_view bytes);
// The bytes of standard padded base64; nullopt for anything else.
std::optional<std::string> unbase64(std::string_view text);

// The range end that covers exactly the keys starting with prefix: the
// prefix with its last byte below 0xff raised by one and what follows it
// dropped. A prefix of 0xff bytes only (or none) has no such end: "\0",
// which etcd reads as "every key from the start on".
std::string prefixEnd(std::string_view prefix);

struct Header {
  uint64_t clusterId = 0;
  uint64_t memberId = 0;
  int64_t revision = 0;
  int64_t raftTerm = 0;

  bool operator==(const Header&) const = default;
};

struct KeyValue {
  std::string key;  // bytes
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t version = 0;  // 0: the key is gone (a DELETE event's kv)
  std::string value;    // bytes
  int64_t lease = 0;

  bool operator==(const KeyValue&) const = default;
};

// A key alone (rangeEnd empty), the keys in [key, rangeEnd), or every key
// from key on (rangeEnd "\0").
struct RangeRequest {
  std::string key;
  std::string rangeEnd;
  int64_t limit = 0;     // 0: no limit
  int64_t revision = 0;  // 0: the newest
  bool keysOnly = false;
  bool countOnly = false;
  bool serializable = false;  // answered by the member alone, possibly behind

  bool operator==(const RangeRequest&) const = default;
};

struct RangeResponse {
  Header header;
  std::vector<KeyValue> kvs;
  bool more = false;  // the limit cut the answer short
  int64_t count = 0;  // keys in the range (from the first key asked for on)

  bool operator==(const RangeResponse&) const = default;
};

struct PutRequest {
  std::string key;
  std::string value;
  int64_t lease = 0;
  bool prevKv = false;

  bool operator==(const PutRequest&) const = default;
};

struct PutResponse {
  Header header;
  std::optional<KeyValue> prevKv;

  bool operator==(const PutResponse&) const = default;
};

struct DeleteRequest {
  std::string key;
  std::string rangeEnd;  // as in RangeRequest
  bool prevKv = false;

  bool operator==(const DeleteRequest&) const = default;
};

struct DeleteResponse {
  Header header;
  int64_t deleted = 0;
  std::vector<KeyValue> prevKvs;

  bool operator==(const DeleteResponse&) const = default;
};

// One condition of a transaction on key (or on every key in [key, rangeEnd)).
struct Compare {
  enum class Target { Version, Create, Mod, Value, Lease };
  enum class Result { Equal, Greater, Less, NotEqual };

  std::string key;
  std::string rangeEnd;
  Target target = Target::Mod;
  Result result = Result::Equal;
  int64_t number = 0;  // the revision, version or lease the key is compared with
  std::string value;   // for Target::Value

  // The key's mod_revision (0 for a missing key), version (0: missing),
  // create_revision, or value equals the given one.
  static Compare Mod(std::string key, int64_t revision);
  static Compare Version(std::string key, int64_t version);
  static Compare Create(std::string key, int64_t revision);
  static Compare Value(std::string key, std::string value);

  bool operator==(const Compare&) const = default;
};

using Op = std::variant<RangeRequest, PutRequest, DeleteRequest>;
using OpResponse = std::variant<RangeResponse, PutResponse, DeleteResponse>;

struct TxnRequest {
  std::vector<Compare> compare;
  std::vector<Op> success;
  std::vector<Op> failure;

  bool operator==(const TxnRequest&) const = default;
};

struct TxnResponse {
  Header header;
  bool succeeded = false;             // every compare held; success ran
  std::vector<OpResponse> responses;  // one per operation that ran, in order

  bool operator==(const TxnResponse&) const = default;
};

struct Lease {
  int64_t id = 0;
  int64_t ttl = 0;  // seconds

  bool operator==(const Lease&) const = default;
};

struct LeaseStatus {
  int64_t id = 0;
  int64_t ttl = 0;  // seconds left; -1 when the lease has ended
  int64_t grantedTtl = 0;
  std::vector<std::string> keys;

  bool operator==(const LeaseStatus&) const = default;
};

struct WatchRequest {
  std::string key;
  std::string rangeEnd;       // as in RangeRequest
  int64_t startRevision = 0;  // 0: from the revision after the newest
  bool prevKv = false;
  bool progressNotify = false;

  bool operator==(const WatchRequest&) const = default;
};

struct Event {
  enum class Type { Put, Delete };
  Type type = Type::Put;
  KeyValue kv;  // for a DELETE: the key and the revision of its end
  std::optional<KeyValue> prevKv;

  bool operator==(const Event&) const = default;
};

// The error that ends a watch (or a keep-alive): a gRPC code and etcd's text.
struct StreamError {
  int code = 0;
  std::string message;

  bool operator==(const StreamError&) const = default;
};

// One line of a watch's answer. Either a result (created, events, progress,
// canceled) or the error that ends the stream.
struct WatchMessage {
  Header header;  // a canceled answer may carry revision 0
  int64_t watchId = 0;
  bool created = false;
  bool canceled = false;
  int64_t compactRevision = 0;  // with canceled: the history from here on is gone
  std::string cancelReason;
  bool fragment = false;
  std::vector<Event> events;  // in revision order; one transaction's come together
  std::optional<StreamError> error;

  bool operator==(const WatchMessage&) const = default;
};

// Request bodies.
Json encode(const RangeRequest& r);
Json encode(const PutRequest& r);
Json encode(const DeleteRequest& r);
Json encode(const TxnRequest& r);
// {"create_request":{...}}
Json encode(const WatchRequest& r);

// Answers. Fail with "json: ..." for a field of the wrong type, or
// "\"key\" is not base64" and the like; unknown fields are ignored.
Result<RangeResponse> decodeRange(const Json& j);
Result<PutResponse> decodePut(const Json& j);
Result<DeleteResponse> decodeDelete(const Json& j);
Result<TxnResponse> decodeTxn(const Json& j);
Result<Lease> decodeLeaseGrant(const Json& j);
Result<LeaseStatus> decodeLeaseTimeToLive(const Json& j);
// One line of a stream: {"result":{...}} or {"error":{...}}; a line with
// neither fails.
Result<WatchMessage> decodeWatchLine(std::string_view line);
// An answer that refuses a call, in either of the gateway's forms:
// {"error":"...","code":N,"message":"..."} or, for a stream that fails
// before its first message, {"error":{"grpc_code":N,"message":"..."}};
// nullopt for anything else.
std::optional<StreamError> decodeRefusal(std::string_view body);
// A keep-alive's answer line: the lease's TTL again, 0 when it has ended;
// an error line fails with etcd's text and code.
Result<int64_t> decodeKeepAliveLine(std::string_view line);

// Answers in etcd's own form, zeros left out: for tests and for the
// fuzzer's round trips.
Json encode(const Header& h);
Json encode(const KeyValue& kv);
Json encode(const RangeResponse& r);
Json encode(const TxnResponse& r);
Json encode(const WatchMessage& m);

// Splits a stream of newline-separated messages into lines, whatever the
// pieces it arrives in. A line longer than the cap fails the stream (a
// watch line can hold megabytes: the cap only stops an endless one).
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine) : maxLine_(maxLine) {}

  // Appends piece and hands every complete line (without "\n" or "\r\n",
  // empty lines skipped) to fn, which returns false to stop. Fails with
  // "etcd sent a line longer than N bytes"; false from fn stops quietly.
  template <typename Fn>
  Result<bool> feed(std::string_view piece, Fn&& fn);

  // What arrived after the last newline.
  std::string_view rest() const { return std::string_view(buf_).substr(pos_); }

 private:
  Error tooLong() const;
  size_t maxLine_;
  std::string buf_;
  size_t pos_ = 0;   // start of the line not yet complete
  size_t scan_ = 0;  // where the search for its newline goes on
};

template <typename Fn>
Result<bool> LineSplitter::feed(std::string_view piece, Fn&& fn) {
  buf_.append(piece);
  while (true) {
    size_t nl = buf_.find('\n', scan_);
    if (nl == std::string::npos) {
      scan_ = buf_.size();
      if (buf_.size() - pos_ > maxLine_) return std::unexpected(tooLong());
      break;
    }
    std::string_view line = std::string_view(buf_).substr(pos_, nl - pos_);
    if (line.size() > maxLine_) return std::unexpected(tooLong());
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos_ = scan_ = nl + 1;
    if (!line.empty() && !fn(line)) return false;
  }
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  return true;
}

}  // namespace nodra::etcd

template <>
struct std::is_error_code_enum<nodra::etcd::Status> : std::true_type {};
