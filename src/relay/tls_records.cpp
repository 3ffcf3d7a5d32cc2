#include "relay/tls_records.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "relay/tls_library.h"

namespace nodra::relay {
namespace {

using Alert = TlsRecords::Alert;

constexpr uint8_t kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr uint8_t kNewSessionTicket = 4, kKeyUpdate = 24;
constexpr size_t kHeader = 5, kTag = 16, kNonce = 12;
// Content, and content with its type and padding (TLSInnerPlaintext). All
// three suites add a 16-byte tag, so the second bounds the ciphertext more
// tightly than RFC 8446's 2^14 + 256.
constexpr size_t kMaxPlain = 16384, kMaxInner = kMaxPlain + 1;
// Records in a row that carry no application data (empty ones, key updates,
// tickets, user_canceled): a peer sending more only makes us work without
// progress.
constexpr unsigned kMaxQuiet = 32;
// The longest ticket taken. Servers send a few hundred bytes; the relay's
// own send none. Not buffering more keeps a connection small.
constexpr size_t kMaxTicket = 4096;

struct Suite {
  const EVP_CIPHER* cipher;
  const EVP_MD* md;
  size_t keyLen;
};

// The algorithms, fetched once for the life of the process.
const Suite* suiteOf(const SSL_CIPHER* c) {
  static const Suite aes128{EVP_CIPHER_fetch(tlsLibrary(), "AES-128-GCM", nullptr),
                            EVP_MD_fetch(tlsLibrary(), "SHA256", nullptr), 16};
  static const Suite aes256{EVP_CIPHER_fetch(tlsLibrary(), "AES-256-GCM", nullptr),
                            EVP_MD_fetch(tlsLibrary(), "SHA384", nullptr), 32};
  static const Suite chacha{EVP_CIPHER_fetch(tlsLibrary(), "ChaCha20-Poly1305", nullptr),
                            EVP_MD_fetch(tlsLibrary(), "SHA256", nullptr), 32};
  const Suite* s = nullptr;
  switch (c != nullptr ? SSL_CIPHER_get_protocol_id(c) : 0) {
    case 0x1301:
      s = &aes128;
      break;
    case 0x1302:
      s = &aes256;
      break;
    case 0x1303:
      s = &chacha;
      break;
    default:
      return nullptr;
  }
  return s->cipher != nullptr && s->md != nullptr ? s : nullptr;
}

// HMAC by its definition, on a digest already fetched: cheaper in OpenSSL 3
// than a MAC object, which fetches the digest by name every time.
bool hmac(const EVP_MD* md, std::string_view key, std::string_view msg, unsigned char* out) {
  size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
  unsigned char pad[128] = {};
  if (key.size() > block || block > sizeof pad) return false;
  std::memcpy(pad, key.data(), key.size());
  unsigned char inner[EVP_MAX_MD_SIZE];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr;
  for (size_t i = 0; i < block; i++) pad[i] ^= 0x36;
  ok = ok && EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, block) == 1 &&
       EVP_DigestUpdate(ctx, msg.data(), msg.size()) == 1 &&
       EVP_DigestFinal_ex(ctx, inner, nullptr) == 1;
  for (size_t i = 0; i < block; i++) pad[i] ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, block) == 1 &&
       EVP_DigestUpdate(ctx, inner, static_cast<size_t>(EVP_MD_get_size(md))) == 1 &&
       EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}

// HKDF-Expand-Label(secret, label, "", length) of TLS 1.3, for a length of
// at most one hash (all that traffic keys need).
std::string expandLabel(const EVP_MD* md, std::string_view secret, std::string_view label,
                        size_t length) {
  std::string info;
  info += static_cast<char>(length >> 8);
  info += static_cast<char>(length & 0xff);
  info += static_cast<char>(6 + label.size());
  info += "tls13 ";
  info += label;
  info += '\0';  // no context
  info += '\1';  // the first (and only) block of the expansion
  unsigned char out[EVP_MAX_MD_SIZE];
  if (length > static_cast<size_t>(EVP_MD_get_size(md)) || !hmac(md, secret, info, out)) return "";
  std::string r(reinterpret_cast<char*>(out), length);
  OPENSSL_cleanse(out, sizeof out);
  return r;
}

void cleanse(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// A NewSessionTicket's body (RFC 8446 4.6.1) whose vectors add up to it
// exactly. A client skips tickets, but not one OpenSSL would have refused.
bool wellFormedTicket(std::string_view b) {
  auto u16 = [&b](size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(b[at])) << 8 | static_cast<uint8_t>(b[at + 1]);
  };
  if (b.size() < 9) return false;
  size_t at = 9 + static_cast<uint8_t>(b[8]);  // lifetime, age_add, nonce
  if (b.size() < at + 2 || u16(at) == 0) return false;
  at += 2 + u16(at);  // the ticket itself
  if (b.size() < at + 2 || b.size() != at + 2 + u16(at)) return false;
  for (at += 2; at < b.size(); at += 4 + u16(at + 2)) {
    if (b.size() - at < 4) return false;
  }
  return at == b.size();
}

}  // namespace

struct TlsRecords::Key {
  const Suite* suite;
  bool encrypt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string secret;
  unsigned char iv[kNonce] = {};
  uint64_t seq = 0;

  // The secret is copied at its exact size, never grown afterwards.
  Key(const Suite* s, bool enc, const Direction& d)
      : suite(s), encrypt(enc), secret(d.secret), seq(d.seq) {}
  ~Key() {
    EVP_CIPHER_CTX_free(ctx);
    cleanse(secret);
    OPENSSL_cleanse(iv, sizeof iv);
  }

  // Sets the key and IV of the current secret.
  bool install() {
    std::string key = expandLabel(suite->md, secret, "key", suite->keyLen);
    std::string iv12 = expandLabel(suite->md, secret, "iv", kNonce);
    bool ok = ctx != nullptr && key.size() == suite->keyLen && iv12.size() == kNonce &&
              EVP_CipherInit_ex(ctx, suite->cipher, nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                                encrypt ? 1 : 0) == 1;
    if (ok) std::memcpy(iv, iv12.data(), kNonce);
    cleanse(key);
    cleanse(iv12);
    return ok;
  }

  // The next generation of the secret, after a KeyUpdate.
  bool update() {
    std::string next = expandLabel(suite->md, secret, "traffic upd",
                                   static_cast<size_t>(EVP_MD_get_size(suite->md)));
    if (next.empty()) return false;
    cleanse(secret);
    secret = std::move(next);
    seq = 0;
    return install();
  }

  // Starts the record of the current sequence number, whose header is aad.
  bool begin(const unsigned char* aad) {
    unsigned char nonce[kNonce];
    std::memcpy(nonce, iv, kNonce);
    for (int i = 0; i < 8; i++) nonce[kNonce - 1 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
    int n = 0;
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, encrypt ? 1 : 0) == 1 &&
           EVP_CipherUpdate(ctx, nullptr, &n, aad, kHeader) == 1;
  }
};

TlsRecords::TlsRecords() = default;
TlsRecords::~TlsRecords() {
  cleanse(handshake_);
  cleanse(held_);
}

std::unique_ptr<TlsRecords> TlsRecords::make(const SSL_CIPHER* suite, Direction&& read,
                                             Direction&& write, bool server, uint64_t keyRecords) {
  std::unique_ptr<TlsRecords> r;
  const Suite* s = suiteOf(suite);
  auto hashLen = s != nullptr ? static_cast<size_t>(EVP_MD_get_size(s->md)) : 0;
  if (s != nullptr && read.secret.size() == hashLen && write.secret.size() == hashLen) {
    r.reset(new TlsRecords());
    r->server_ = server;
    r->keyRecords_ = std::max<uint64_t>(keyRecords, 2);
    r->read_ = std::make_unique<Key>(s, false, read);
    r->write_ = std::make_unique<Key>(s, true, write);
    if (!r->read_->install() || !r->write_->install()) r.reset();
  }
  cleanse(read.secret);
  cleanse(write.secret);
  return r;
}

bool TlsRecords::sealRecord(uint8_t type, std::string_view data, std::string& out) {
  size_t bodyLen = data.size() + 1 + kTag;
  size_t at = out.size();
  bool ok = true;
  // Written in place: resize() would first fill the record with zeros. The
  // size is returned as wanted, not as handed in: g++ 12 hands in the grown
  // capacity when the string has to grow.
  size_t want = at + kHeader + bodyLen;
  out.resize_and_overwrite(want, [&](char* p, size_t) {
    auto* rec = reinterpret_cast<unsigned char*>(p + at);
    rec[0] = kApplicationData;
    rec[1] = 0x03;
    rec[2] = 0x03;
    rec[3] = static_cast<unsigned char>(bodyLen >> 8);
    rec[4] = static_cast<unsigned char>(bodyLen & 0xff);
    unsigned char* body = rec + kHeader;
    int len = 0;
    EVP_CIPHER_CTX* ctx = write_->ctx;
    ok = write_->begin(rec) &&
         EVP_CipherUpdate(ctx, body, &len, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) == 1 &&
         EVP_CipherUpdate(ctx, body + data.size(), &len, &type, 1) == 1 &&
         EVP_CipherFinal_ex(ctx, body + data.size() + 1, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, body + data.size() + 1) == 1;
    return ok ? want : at;
  });
  if (ok) write_->seq++;
  return ok;
}

// KeyUpdate(update_not_requested), the last record under the current key.
bool TlsRecords::sealKeyUpdate(std::string& out) {
  if (!sealRecord(kHandshake, std::string_view("\x18\x00\x00\x01\x00", 5), out)) return false;
  if (write_->update()) return true;
  writeClosed_ = true;  // the peer already moved on to a key we do not have
  return false;
}

bool TlsRecords::sealNext(uint8_t type, std::string_view data, std::string& out) {
  if (writeClosed_) return false;
  // An owed answer and our own retirement of the key are the same message.
  if (answerDue_ || write_->seq >= keyRecords_ - 1) {
    if (!sealKeyUpdate(out)) return false;
    answerDue_ = false;
  }
  return sealRecord(type, data, out);
}

bool TlsRecords::seal(std::string_view data, std::string& out) {
  do {
    size_t n = std::min(data.size(), kMaxPlain);
    if (!sealNext(kApplicationData, data.substr(0, n), out)) return false;
    data.remove_prefix(n);
  } while (!data.empty());
  return true;
}

bool TlsRecords::sealCloseNotify(std::string& out) {
  bool ok = sealNext(kAlert, std::string_view("\x01\x00", 2), out);
  writeClosed_ = true;
  return ok;
}

bool TlsRecords::sealAlert(uint8_t description, std::string& out) {
  const char alert[2] = {2, static_cast<char>(description)};
  bool ok = sealNext(kAlert, std::string_view(alert, 2), out);
  writeClosed_ = true;
  return ok;
}

bool TlsRecords::sealDue(std::string& out) {
  if (!answerDue_) return true;
  if (writeClosed_ || !sealKeyUpdate(out)) return false;
  answerDue_ = false;
  return true;
}

// Decrypts the record into dst, which holds bodyLen - kTag bytes. What a
// record that fails leaves in dst is wiped: it was never authentic.
bool TlsRecords::openRecord(const uint8_t* rec, size_t bodyLen, char* dst) {
  size_t n = bodyLen - kTag;
  int len = 0;
  EVP_CIPHER_CTX* ctx = read_->ctx;
  auto* out = reinterpret_cast<unsigned char*>(dst);
  bool ok = read_->begin(rec) &&
            (n == 0 || EVP_CipherUpdate(ctx, out, &len, rec + kHeader, static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag,
                                const_cast<uint8_t*>(rec + kHeader + n)) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n, &len) == 1;
  if (!ok) {
    std::memset(dst, 0, n);
    return false;
  }
  read_->seq++;
  return true;
}

// Adds a handshake record's content to the message it carries. Gives the
// alert of a refusal, or 0. After the handshake only tickets (for a client)
// and key updates may come; both are refused as soon as their header shows
// them wrong, so that nothing more of them is buffered.
uint8_t TlsRecords::takeHandshake(std::string_view content, std::string& problem) {
  auto byte = [this](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(handshake_[i])); };
  while (!content.empty()) {
    if (handshake_.size() < 4) {
      size_t n = std::min(4 - handshake_.size(), content.size());
      handshake_.append(content.substr(0, n));
      content.remove_prefix(n);
      if (byte(0) != kKeyUpdate && (byte(0) != kNewSessionTicket || server_)) {
        problem = "tls: an unexpected handshake message";
        return Alert::kUnexpectedMessage;
      }
      if (handshake_.size() < 4) return 0;
      size_t bodyLen = byte(1) << 16 | byte(2) << 8 | byte(3);
      if (byte(0) == kKeyUpdate ? bodyLen != 1 : bodyLen > kMaxTicket) {
        problem = byte(0) == kKeyUpdate ? "tls: a malformed key update" : "tls: a ticket too long";
        return Alert::kDecodeError;
      }
      handshake_.reserve(4 + bodyLen);
    }
    size_t whole = 4 + (byte(1) << 16 | byte(2) << 8 | byte(3));
    size_t n = std::min(whole - handshake_.size(), content.size());
    handshake_.append(content.substr(0, n));
    content.remove_prefix(n);
    if (handshake_.size() < whole) return 0;
    if (byte(0) == kNewSessionTicket) {
      bool ok = wellFormedTicket(std::string_view(handshake_).substr(4));
      std::string().swap(handshake_);
      if (!ok) {
        problem = "tls: a malformed ticket";
        return Alert::kDecodeError;
      }
      continue;
    }
    size_t request = byte(4);
    handshake_.clear();
    if (request > 1) {
      problem = "tls: a key update with an unknown request";
      return Alert::kIllegalParameter;
    }
    // A key change ends its record: nothing may follow it under the old key.
    if (!content.empty()) {
      problem = "tls: a key update not at the end of its record";
      return Alert::kUnexpectedMessage;
    }
    if (!read_->update()) {
      problem = "tls: the key update failed";
      return Alert::kInternalError;
    }
    if (request == 1) answerDue_ = true;
  }
  return 0;
}

TlsRecords::Opened TlsRecords::open(const char* in, size_t len, char* buf, size_t cap) {
  Opened r;
  if (finished_.state != Opened::State::ok) {
    r.state = finished_.state;
    r.alert = finished_.alert;
    r.problem = finished_.problem;
    return r;
  }
  auto finish = [&](Opened::State state, uint8_t alert, std::string problem) {
    r.state = finished_.state = state;
    r.alert = finished_.alert = alert;
    r.problem = finished_.problem = std::move(problem);
    held_.clear();  // what a refused record left there is no data
    heldPos_ = 0;
    // A refused stream is answered with an alert alone.
    if (state == Opened::State::failed) answerDue_ = false;
    return r;
  };
  auto failed = [&](uint8_t alert, std::string problem) {
    return finish(Opened::State::failed, alert, std::move(problem));
  };
  if (holding()) {
    size_t n = std::min(cap, held_.size() - heldPos_);
    std::memcpy(buf, held_.data() + heldPos_, n);
    heldPos_ += n;
    r.produced = n;
    if (holding()) return r;
    held_.clear();
    heldPos_ = 0;
  }
  while (r.produced < cap && len - r.used >= kHeader) {
    const auto* rec = reinterpret_cast<const uint8_t*>(in + r.used);
    size_t bodyLen = (static_cast<size_t>(rec[3]) << 8) | rec[4];
    // Refused from the header alone, before waiting for the body.
    if (rec[0] != kApplicationData) {
      return failed(Alert::kUnexpectedMessage, "tls: a record that is not application data");
    }
    if (bodyLen > kMaxInner + kTag) return failed(Alert::kRecordOverflow, "tls: a record too long");
    if (bodyLen < kTag) return failed(Alert::kBadRecordMac, "tls: a record too short for its tag");
    if (len - r.used < kHeader + bodyLen) break;
    // Straight into the caller's buffer when the whole record fits there.
    size_t room = cap - r.produced;
    size_t plain = bodyLen - kTag;
    bool direct = plain <= room;
    char* dst = buf + r.produced;
    if (!direct) {
      held_.resize_and_overwrite(plain, [plain](char*, size_t) { return plain; });
      dst = held_.data();
    }
    if (!openRecord(rec, bodyLen, dst)) {
      return failed(Alert::kBadRecordMac, "tls: decryption failed or bad record mac");
    }
    // A refused record is not consumed, and nothing of it stays in buf.
    auto refused = [&](uint8_t alert, std::string problem) {
      if (direct) std::memset(dst, 0, plain);
      return failed(alert, std::move(problem));
    };
    // The content type is the last byte that is not padding.
    size_t end = plain;
    while (end > 0 && dst[end - 1] == 0) end--;
    if (end == 0) return refused(Alert::kUnexpectedMessage, "tls: a record without a content type");
    auto type = static_cast<uint8_t>(dst[end - 1]);
    std::string_view content(dst, end - 1);
    if (type == kApplicationData && !content.empty()) {
      if (!handshake_.empty()) {
        return refused(Alert::kUnexpectedMessage, "tls: data inside a handshake message");
      }
      r.used += kHeader + bodyLen;
      quiet_ = 0;
      if (direct) {
        r.produced += content.size();
      } else {
        held_.resize(content.size());
        size_t n = std::min(room, content.size());
        std::memcpy(buf + r.produced, held_.data(), n);
        r.produced += n;
        heldPos_ = n;
        if (!holding()) {
          held_.clear();
          heldPos_ = 0;
        }
      }
      continue;
    }
    Opened stop;
    takeControl(type, content, stop);
    // Nothing of a record without data is left where data is looked for.
    if (direct) {
      std::memset(dst, 0, plain);
    } else {
      held_.clear();
    }
    if (stop.state == Opened::State::failed) return failed(stop.alert, std::move(stop.problem));
    if (stop.state == Opened::State::end) {
      r.used += kHeader + bodyLen;
      return finish(Opened::State::end, 0, "");
    }
    if (++quiet_ > kMaxQuiet) {
      return failed(Alert::kUnexpectedMessage, "tls: too many records without data");
    }
    r.used += kHeader + bodyLen;
  }
  return r;
}

// A record that carries no application data: an empty one, an alert, or
// (part of) a handshake message. stop tells how the stream ends when it
// does.
void TlsRecords::takeControl(uint8_t type, std::string_view content, Opened& stop) {
  auto failed = [&stop](uint8_t alert, std::string problem) {
    stop.state = Opened::State::failed;
    stop.alert = alert;
    stop.problem = std::move(problem);
  };
  // A handshake message split over records has nothing between its parts.
  if (!handshake_.empty() && type != kHandshake) {
    return failed(Alert::kUnexpectedMessage, "tls: a record inside a handshake message");
  }
  if (type == kApplicationData) return;
  if (type == kAlert) {
    if (content.empty()) return failed(Alert::kUnexpectedMessage, "tls: an empty alert");
    if (content.size() != 2) return failed(Alert::kDecodeError, "tls: a malformed alert");
    auto description = static_cast<uint8_t>(content[1]);
    if (description == Alert::kCloseNotify) {
      stop.state = Opened::State::end;
    } else if (description != Alert::kUserCanceled) {
      // Any other alert, whatever its level, ends the connection, and is
      // not answered.
      failed(0, "tls: alert " + std::to_string(description) + " from the peer");
    }
    return;
  }
  if (type != kHandshake) return failed(Alert::kUnexpectedMessage, "tls: an unexpected record");
  if (content.empty()) return failed(Alert::kUnexpectedMessage, "tls: an empty handshake record");
  std::string problem;
  if (uint8_t alert = takeHandshake(content, problem)) failed(alert, std::move(problem));
}

}  // namespace nodra::relay
