/*
 * Reads a TLS ClientHello as bytes arrive. HelloScanner::scan takes whole handshake records from
 * where the last call stopped and gathers their payloads in message_. It learns the message length
 * from the 4-byte handshake header and then parses the whole message once with Reader, walking to
 * the extensions and the server_name. used_, records_ and need_ carry progress between calls, and
 * missing_ tells the caller how many bytes are needed next. The first found or invalid verdict is
 * kept for every later call.
 */
#include "relay/client_hello.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace nodra::relay {
namespace {

constexpr unsigned kHandshakeRecord = 22;
constexpr unsigned kClientHello = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecord = 16384;  // a plaintext record's limit
constexpr unsigned kServerNameExt = 0;
constexpr unsigned kHostName = 0;

// Big-endian fields read one after the other; any read past the end makes
// the reader fail and every later read give nothing.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  bool empty() const { return b_.empty(); }
  size_t left() const { return b_.size(); }
  unsigned u8() { return static_cast<unsigned>(take(1)); }
  size_t u16() { return take(2); }
  size_t u24() { return take(3); }
  std::string_view bytes(size_t n) {
    if (!ok_ || b_.size() < n) {
      ok_ = false;
      return {};
    }
    auto v = b_.substr(0, n);
    b_.remove_prefix(n);
    return v;
  }

 private:
  // Reads n bytes as a big-endian number. After a failed read it yields 0, so lengths read past
  // the end stay harmless.
  size_t take(size_t n) {
    auto v = bytes(n);
    size_t x = 0;
    for (char c : v) x = (x << 8) | static_cast<uint8_t>(c);
    return x;
  }
  std::string_view b_;
  bool ok_ = true;
};

HelloPeek invalid(std::string why) {
  return HelloPeek{.state = HelloPeek::State::invalid, .problem = std::move(why)};
}

// The host name of a server_name extension's body (RFC 6066), or why it is
// not valid.
HelloPeek serverName(std::string_view body) {
  Reader r(body);
  size_t listLen = r.u16();
  // The list length must cover the rest of the body exactly.
  if (!r.ok() || listLen == 0 || listLen != r.left())
    return invalid("a malformed server name list");
  HelloPeek found{.state = HelloPeek::State::found};
  bool named = false;
  while (!r.empty()) {
    unsigned type = r.u8();
    size_t n = r.u16();
    auto name = r.bytes(n);
    // An empty name of any type is malformed, and this keeps name.back() below in range.
    if (!r.ok() || n == 0) return invalid("a malformed server name list");
    // Other name types are skipped and may repeat.
    if (type != kHostName) continue;
    if (named) return invalid("two host names");
    if (name.back() == '.') return invalid("a server name ending in a dot");
    found.serverName = std::string(name);
    named = true;
  }
  return found;
}

// The ClientHello's body, after the handshake header.
HelloPeek clientHello(std::string_view body) {
  Reader r(body);
  // Failures of these skips are gathered in the reader and checked once below.
  r.bytes(2 + 32);  // legacy_version, random
  size_t sessionLen = r.u8();
  r.bytes(sessionLen);
  size_t suitesLen = r.u16();
  r.bytes(suitesLen);
  size_t compressionLen = r.u8();
  r.bytes(compressionLen);
  // The session id is at most 32 bytes, the suites are at least one 2-byte suite, and there is at
  // least one compression method.
  if (!r.ok() || sessionLen > 32 || suitesLen < 2 || suitesLen % 2 != 0 || compressionLen < 1) {
    return invalid("a malformed ClientHello");
  }
  HelloPeek found{.state = HelloPeek::State::found};
  if (r.empty()) return found;  // no extensions at all
  size_t extLen = r.u16();
  // What follows the compression methods must be one extension block reaching the end of the
  // message.
  if (!r.ok() || extLen != r.left()) return invalid("malformed extensions");
  std::set<size_t> seen;
  while (!r.empty()) {
    size_t type = r.u16();
    size_t n = r.u16();
    auto ext = r.bytes(n);
    if (!r.ok()) return invalid("malformed extensions");
    if (!seen.insert(type).second) return invalid("an extension appears twice");
    if (type == kServerNameExt) {
      found = serverName(ext);
      if (found.state != HelloPeek::State::found) return found;
    }
  }
  return found;
}

}  // namespace

const HelloPeek& HelloScanner::scan(std::string_view all) {
  if (verdict_.state != HelloPeek::State::incomplete) return verdict_;
  // min keeps substr in range when all is shorter than what was already used.
  std::string_view bytes = all.substr(std::min(used_, all.size()));
  while (need_ == 0 || message_.size() < need_) {
    if (bytes.empty()) return verdict_;
    if (static_cast<uint8_t>(bytes[0]) != kHandshakeRecord)
      return verdict_ = invalid("not a TLS handshake record");
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[1]) != 3)
      return verdict_ = invalid("not a TLS record");
    if (bytes.size() < kRecordHeader) {
      missing_ = kRecordHeader - bytes.size();
      return verdict_;
    }
    size_t len = (size_t{static_cast<uint8_t>(bytes[3])} << 8) | static_cast<uint8_t>(bytes[4]);
    if (len == 0 || len > kMaxRecord) return verdict_ = invalid("a record of a wrong length");
    // Checked before a record is taken, so a ClientHello that would end in record 33 is still
    // refused.
    if (records_ == kMaxHelloRecords) return verdict_ = invalid("a ClientHello in too many records");
    if (bytes.size() < kRecordHeader + len) {
      // For example, a record declaring 517 bytes with 300 bytes present leaves missing_ at 5 +
      // 517 - 300 = 222.
      missing_ = kRecordHeader + len - bytes.size();
      return verdict_;
    }
    message_.append(bytes.substr(kRecordHeader, len));
    bytes.remove_prefix(kRecordHeader + len);
    used_ += kRecordHeader + len;
    records_++;
    missing_ = kRecordHeader;
    // The handshake header (type and 24-bit length) can itself span records, so it is read once
    // four bytes are gathered.
    if (need_ == 0 && message_.size() >= 4) {
      Reader header(message_);
      if (header.u8() != kClientHello) return verdict_ = invalid("not a ClientHello");
      size_t n = header.u24();
      if (4 + n > kMaxClientHello) return verdict_ = invalid("a ClientHello too long");
      need_ = 4 + n;
    }
  }
  // Bytes of the last record past need_ are not parsed.
  verdict_ = clientHello(std::string_view(message_).substr(4, need_ - 4));
  // Swapping with an empty string frees the buffer's memory, not just its contents.
  std::string().swap(message_);
  missing_ = 0;
  return verdict_;
}

// A fresh scanner sees all the bytes in one call.
HelloPeek peekClientHello(std::string_view bytes) {
  HelloScanner s;
  return s.scan(bytes);
}

}  // namespace nodra::relay
