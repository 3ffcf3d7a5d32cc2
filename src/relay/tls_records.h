// TLS 1.3 application data records sealed and opened by the relay itself,
// once OpenSSL has run the handshake. A spliced connection carries bulk
// data: sealing straight from the bytes read into the bytes to send (and
// opening the other way) saves the two copies that going through OpenSSL's
// record buffers costs every record.
//
// It speaks what RFC 8446 asks of application traffic: AEAD records with
// per-record nonces, padding, KeyUpdate both ways (the peer's, a requested
// one answered before our next record, and our own before a write key has
// sealed too many records), close_notify, and the alert each refusal calls
// for. The handshake, and anything OpenSSL is still holding, stays
// OpenSSL's. Whatever it cannot follow exactly it refuses, with the alert
// to send, rather than guess.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nodra::relay {

class TlsRecords {
 public:
  // The alerts a refusal asks for (RFC 8446 section 6).
  struct Alert {
    static constexpr uint8_t kCloseNotify = 0, kUnexpectedMessage = 10, kBadRecordMac = 20,
                             kRecordOverflow = 22, kIllegalParameter = 47, kDecodeError = 50,
                             kInternalError = 80, kUserCanceled = 90;
  };

  // A write key seals at most this many records, the KeyUpdate that retires
  // it included. RFC 8446 5.5 puts AES-GCM's safe limit at 2^24.5 full
  // records per key; 2^23 keeps a wide margin under it, also for the records
  // OpenSSL sealed under the first key before us, and still means a key
  // update only every 128 GiB, which costs nothing worth counting.
  static constexpr uint64_t kKeyRecords = uint64_t{1} << 23;

  // The two directions: the traffic secret each is protected with, and the
  // sequence number of its next record.
  struct Direction {
    std::string secret;
    uint64_t seq = 0;
  };
  // The record layer of one side of a connection after its handshake: read
  // and write are that side's directions, server says which side it is
  // (only a client may be sent tickets). The secrets are copied into the
  // record layer and wiped in place in read and write, whatever the outcome.
  // keyRecords (at least 2) lowers kKeyRecords, for tests that want to see
  // our own key update. Null when suite is not one of TLS 1.3's AES-GCM and
  // ChaCha20-Poly1305 suites, a secret is not as long as the suite's hash,
  // or a key cannot be set up.
  static std::unique_ptr<TlsRecords> make(const SSL_CIPHER* suite, Direction&& read,
                                          Direction&& write, bool server,
                                          uint64_t keyRecords = kKeyRecords);
  ~TlsRecords();
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  // Each seal appends whole records to out, preceded by the KeyUpdate we
  // owe the peer or our own one when the write key is due for retirement.
  // False when a record could not be sealed or after an alert of ours was
  // sealed (nothing may follow it); out then holds whole records only.
  //
  // data as application data records (one empty record for empty data).
  bool seal(std::string_view data, std::string& out);
  // A close_notify alert.
  bool sealCloseNotify(std::string& out);
  // A fatal alert, to send before closing after a refusal (Opened::alert).
  bool sealAlert(uint8_t description, std::string& out);
  // The KeyUpdate the peer asked for, when one is owed (nothing otherwise):
  // for a connection with nothing of its own to send. Several requests
  // received while we were silent get one answer, as RFC 8446 4.6.3 allows.
  bool sealDue(std::string& out);
  bool answerDue() const { return answerDue_; }

  struct Opened {
    enum class State { ok, end, failed };
    State state = State::ok;
    size_t used = 0;      // bytes of in consumed: whole records, never a refused one
    size_t produced = 0;  // bytes of plaintext put in buf
    // When failed: the alert to seal (sealAlert) and send before closing;
    // 0 when the peer's own alert ended the connection and nothing is sent.
    uint8_t alert = 0;
    std::string problem;  // when failed
  };
  // Opens the whole records at the start of in and puts their application
  // data in buf, up to cap; the rest of a record that does not fit is held
  // and comes first next time. Stops at a record that is not whole yet, at
  // the peer's close_notify (end), or at a failure, after which every call
  // gives the same end or failure again. Nothing of a refused record is
  // ever counted in produced; data of earlier records in the same call is.
  // A KeyUpdate with update_requested makes answerDue() true.
  Opened open(const char* in, size_t len, char* buf, size_t cap);
  // Plaintext held from a record that did not fit.
  bool holding() const { return heldPos_ < held_.size(); }

 private:
  struct Key;
  TlsRecords();
  bool sealNext(uint8_t type, std::string_view data, std::string& out);
  bool sealRecord(uint8_t type, std::string_view data, std::string& out);
  bool sealKeyUpdate(std::string& out);
  bool openRecord(const uint8_t* rec, size_t bodyLen, char* dst);
  void takeControl(uint8_t type, std::string_view content, Opened& stop);
  uint8_t takeHandshake(std::string_view content, std::string& problem);

  std::unique_ptr<Key> read_, write_;
  bool server_ = false;
  uint64_t keyRecords_ = kKeyRecords;
  bool answerDue_ = false;
  bool writeClosed_ = false;  // an alert of ours went out, or a key update failed half-way
  std::string held_;
  size_t heldPos_ = 0;
  std::string handshake_;  // a handshake message split over records, so far
  unsigned quiet_ = 0;     // records in a row that carried no application data
  Opened finished_;        // the end or failure every later open gives
};

}  // namespace nodra::relay
