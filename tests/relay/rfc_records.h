// TLS 1.3 record protection written for tests from RFC 8446 alone, sharing
// nothing with the relay's own record layer, so that each can be checked
// against the other and both against OpenSSL. It seals whatever a peer could
// send, well-formed or not: any content type, any padding, a handshake
// message cut anywhere, empty records, a whole inner plaintext of our
// choosing; and it opens one record at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nodra::test {

// Record content types and handshake message types (RFC 8446 B.1, B.3).
inline constexpr uint8_t kChangeCipherSpec = 20, kAlertType = 21, kHandshakeType = 22,
                         kApplicationDataType = 23;
inline constexpr uint8_t kNewSessionTicketMsg = 4, kKeyUpdateMsg = 24;

// One direction of a connection's application traffic: a traffic secret
// and the sequence number of its next record.
class RfcRecords {
 public:
  // suite is the cipher suite's two-byte code (0x1301, 0x1302, 0x1303).
  RfcRecords(uint16_t suite, std::string_view secret, uint64_t seq = 0);
  ~RfcRecords();
  RfcRecords(const RfcRecords&) = delete;
  RfcRecords& operator=(const RfcRecords&) = delete;

  // One record holding content, its type and padding zeros (5.2, 5.4).
  std::string seal(uint8_t type, std::string_view content, size_t padding = 0);
  // One record whose TLSInnerPlaintext is inner exactly, whatever it holds.
  std::string sealInner(std::string_view inner);
  // The next traffic secret and its keys (7.2); the sequence starts again.
  void update();

  struct Record {
    bool authentic = false;  // false: it did not decrypt (nothing else is set)
    uint8_t type = 0;        // the inner content type, 0 when there is none
    std::string content;
    size_t size = 0;  // bytes of the stream it took, header included
  };
  // The record at the start of in; nullopt when in does not hold a whole one.
  std::optional<Record> open(std::string_view in);

  uint64_t seq() const { return seq_; }
  uint64_t generation() const { return generation_; }

 private:
  void install();
  std::string nonce() const;

  uint16_t suite_;
  std::string secret_, key_, iv_;
  uint64_t seq_ = 0, generation_ = 0;
};

// HKDF-Expand-Label(secret, label, context, length) (7.1) with the suite's hash.
std::string expandLabel(uint16_t suite, std::string_view secret, std::string_view label,
                        std::string_view context, size_t length);

// A handshake message: type, 24-bit length, body (4).
std::string handshakeMessage(uint8_t type, std::string_view body);
std::string keyUpdate(bool requested);
// A NewSessionTicket with a ticket of ticketLen bytes and no extensions.
std::string newSessionTicket(size_t ticketLen = 32);
// An alert's two bytes (6).
std::string alert(uint8_t level, uint8_t description);

}  // namespace nodra::test
