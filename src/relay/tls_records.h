// TLS 1.3 application data records sealed and opened by the relay itself,
// once OpenSSL has run the handshake. A spliced connection carries bulk
// data: sealing straight from the bytes read into the bytes to send (and
// opening the other way) saves the two copies that going through OpenSSL's
// record buffers costs every record.
//
// It speaks what RFC 8446 asks of application traffic: AEAD records with
// per-record nonces, padding, the peer's KeyUpdate (a requested update is
// answered before any further data), close_notify, and other alerts as
// failures. It never starts a key update of its own. The handshake, and
// anything OpenSSL is still holding, stays OpenSSL's.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nodra::relay {

class TlsRecords {
 public:
  // The two directions: the traffic secret each is protected with, and the
  // sequence number of its next record.
  struct Direction {
    std::string secret;
    uint64_t seq = 0;
  };
  // Null when suite is not one of TLS 1.3's AES-GCM and ChaCha20-Poly1305
  // suites, or a key cannot be set up.
  static std::unique_ptr<TlsRecords> make(const SSL_CIPHER* suite, const Direction& read,
                                          const Direction& write);
  ~TlsRecords();
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  // Appends data, sealed as application data records, to out.
  bool seal(std::string_view data, std::string& out);
  // Appends a close_notify alert to out.
  bool sealCloseNotify(std::string& out);

  struct Opened {
    enum class State { ok, end, failed };
    State state = State::ok;
    size_t used = 0;      // bytes of in consumed (whole records only)
    size_t produced = 0;  // bytes of plaintext put in buf
    std::string problem;  // when failed
  };
  // Opens the whole records at the start of in and puts their application
  // data in buf, up to cap; the rest of a record that does not fit is held
  // and comes first next time. Stops at a record that is not whole yet, at
  // the peer's close_notify (end), or at a failure. What the peer's
  // KeyUpdate asks for in answer is appended to out.
  Opened open(const char* in, size_t len, char* buf, size_t cap, std::string& out);
  // Plaintext held from a record that did not fit.
  bool holding() const { return heldPos_ < held_.size(); }

 private:
  struct Key;
  TlsRecords();
  bool sealRecord(uint8_t type, std::string_view data, std::string& out);
  bool openRecord(const uint8_t* rec, size_t bodyLen, char* dst, size_t* plainLen);

  std::unique_ptr<Key> read_, write_;
  std::string held_;
  size_t heldPos_ = 0;
  std::string handshake_;  // a handshake message split over records, so far
};

}  // namespace nodra::relay
