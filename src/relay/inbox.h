// The ciphertext a TLS connection has received and not yet handed to OpenSSL
// or opened itself. It is the one owner of those bytes: whatever storage it
// moves them to, they stay in order and are never dropped until consumed.
//
// Storage follows the traffic: nothing at rest, a small allocation while a
// connection greets or exchanges lines, and a large pooled buffer only while
// bulk data flows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nodra::relay {

// Large I/O buffers shared by all connections, taken only while data flows.
class Buffers {
 public:
  static constexpr size_t kSize = 256 * 1024;
  static char* take();
  static void give(char* p);
};

// The TLS record header, and the longest record TLS 1.3 allows.
inline constexpr size_t kRecordHeader = 5;
inline constexpr size_t kMaxRecordBody = 16384 + 256;
inline constexpr size_t kMaxRecord = kRecordHeader + kMaxRecordBody;

class Inbox {
 public:
  Inbox() = default;
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  const char* data() const { return buf_ + pos_; }
  size_t size() const { return end_ - pos_; }
  bool empty() const { return pos_ == end_; }
  void consume(size_t n);
  // Appends bytes (the ClientHello a peek read before TLS began).
  void append(std::string_view bytes);

  // The body length of the record at the head, once its header is there.
  bool headerThere() const { return size() >= kRecordHeader; }
  size_t headBodyLength() const {
    const auto* h = reinterpret_cast<const uint8_t*>(data());
    return static_cast<size_t>(h[3]) << 8 | h[4];
  }
  // True when the record at the head is here whole (or is no TLS 1.3 record
  // at all, which its reader will refuse at once).
  bool recordThere() const {
    if (!headerThere()) return false;
    size_t body = headBodyLength();
    return body > kMaxRecordBody || size() >= kRecordHeader + body;
  }
  // How many more bytes the record at the head needs (at least 1).
  size_t missing() const;

  // Free room at the end, at least want bytes (large: in a pooled buffer,
  // as big as it is). The bytes written there count once committed.
  std::span<char> room(size_t want, bool large);
  void commit(size_t n) { end_ += n; }

  // For a connection that waits: a pooled buffer goes back, and the bytes
  // it held (less than a record, since a reader waits only then) move to a
  // small allocation of their own. With nothing held, nothing stays.
  void rest();
  // Everything dropped and given back.
  void clear();
  bool pooled() const { return pooled_; }
  size_t capacity() const { return cap_; }

 private:
  void moveTo(char* to, size_t cap, bool pooled);
  char* buf_ = nullptr;
  size_t cap_ = 0, pos_ = 0, end_ = 0;
  bool pooled_ = false;
};

}  // namespace nodra::relay
