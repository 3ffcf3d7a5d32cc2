#include "relay/tls_records.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "relay/tls_library.h"

namespace nodra::relay {
namespace {

constexpr uint8_t kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr uint8_t kNewSessionTicket = 4, kKeyUpdate = 24;
constexpr size_t kHeader = 5, kTag = 16, kNonce = 12;
constexpr size_t kMaxPlain = 16384, kMaxCipher = kMaxPlain + 256;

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

}  // namespace

struct TlsRecords::Key {
  const Suite* suite;
  bool encrypt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string secret;
  unsigned char iv[kNonce] = {};
  uint64_t seq = 0;

  Key(const Suite* s, bool enc) : suite(s), encrypt(enc) {}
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

std::unique_ptr<TlsRecords> TlsRecords::make(const SSL_CIPHER* suite, const Direction& read,
                                             const Direction& write) {
  const Suite* s = suiteOf(suite);
  if (s == nullptr || read.secret.empty() || write.secret.empty()) return nullptr;
  std::unique_ptr<TlsRecords> r(new TlsRecords());
  r->read_ = std::make_unique<Key>(s, false);
  r->write_ = std::make_unique<Key>(s, true);
  r->read_->secret = read.secret;
  r->read_->seq = read.seq;
  r->write_->secret = write.secret;
  r->write_->seq = write.seq;
  if (!r->read_->install() || !r->write_->install()) return nullptr;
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

bool TlsRecords::seal(std::string_view data, std::string& out) {
  do {
    size_t n = std::min(data.size(), kMaxPlain);
    if (!sealRecord(kApplicationData, data.substr(0, n), out)) return false;
    data.remove_prefix(n);
  } while (!data.empty());
  return true;
}

bool TlsRecords::sealCloseNotify(std::string& out) {
  return sealRecord(kAlert, std::string_view("\x01\x00", 2), out);
}

bool TlsRecords::openRecord(const uint8_t* rec, size_t bodyLen, char* dst, size_t* plainLen) {
  size_t n = bodyLen - kTag;
  int len = 0;
  EVP_CIPHER_CTX* ctx = read_->ctx;
  bool ok = read_->begin(rec) &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(dst), &len, rec + kHeader,
                             static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag,
                                const_cast<uint8_t*>(rec + kHeader + n)) == 1 &&
            EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(dst) + n, &len) == 1;
  if (!ok) return false;
  read_->seq++;
  *plainLen = n;
  return true;
}

TlsRecords::Opened TlsRecords::open(const char* in, size_t len, char* buf, size_t cap,
                                    std::string& out) {
  Opened r;
  auto failed = [&](std::string problem) {
    r.state = Opened::State::failed;
    r.problem = std::move(problem);
    held_.clear();  // what a failed record left there is no data
    heldPos_ = 0;
    return r;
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
    if (rec[0] != kApplicationData || bodyLen > kMaxCipher || bodyLen <= kTag) {
      return failed("tls: a malformed record");
    }
    if (len - r.used < kHeader + bodyLen) break;
    // Straight into the caller's buffer when the whole record fits there.
    size_t room = cap - r.produced;
    bool direct = bodyLen - kTag <= room;
    char* dst = buf + r.produced;
    if (!direct) {
      size_t want = bodyLen - kTag;
      held_.resize_and_overwrite(want, [want](char*, size_t) { return want; });
      dst = held_.data();
    }
    size_t plain = 0;
    if (!openRecord(rec, bodyLen, dst, &plain))
      return failed("tls: decryption failed or bad record mac");
    r.used += kHeader + bodyLen;
    // The content type is the last byte that is not padding.
    size_t end = plain;
    while (end > 0 && dst[end - 1] == 0) end--;
    if (end == 0) return failed("tls: a record without a content type");
    auto type = static_cast<uint8_t>(dst[end - 1]);
    size_t contentLen = end - 1;
    if (type == kApplicationData) {
      if (!handshake_.empty()) return failed("tls: data inside a handshake message");
      if (direct) {
        r.produced += contentLen;
      } else {
        held_.resize(contentLen);
        size_t n = std::min(room, contentLen);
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
    // Alerts and handshake messages are rare and small: copied out, so that
    // nothing of them is left looking like held data.
    std::string content(dst, contentLen);
    if (!direct) {
      held_.clear();
      heldPos_ = 0;
    }
    if (type == kAlert) {
      if (content.size() != 2) return failed("tls: a malformed alert");
      if (content[1] == 0) {
        r.state = Opened::State::end;  // close_notify
        return r;
      }
      return failed("tls: alert " + std::to_string(static_cast<uint8_t>(content[1])));
    }
    if (type != kHandshake || content.empty()) return failed("tls: an unexpected record");
    handshake_.append(content);
    cleanse(content);
    // Whole messages: after the handshake only tickets (for a client) and
    // key updates may come.
    while (handshake_.size() >= 4) {
      auto mt = static_cast<uint8_t>(handshake_[0]);
      size_t mlen = (static_cast<size_t>(static_cast<uint8_t>(handshake_[1])) << 16) |
                    (static_cast<size_t>(static_cast<uint8_t>(handshake_[2])) << 8) |
                    static_cast<uint8_t>(handshake_[3]);
      if (mlen > 65536) return failed("tls: a handshake message too long");
      if (handshake_.size() < 4 + mlen) break;
      if (mt == kNewSessionTicket) {
        handshake_.erase(0, 4 + mlen);
        continue;
      }
      if (mt != kKeyUpdate || mlen != 1) return failed("tls: an unexpected handshake message");
      auto request = static_cast<uint8_t>(handshake_[4]);
      // A key change ends its record: nothing may follow it under the old key.
      if (request > 1 || handshake_.size() != 5) return failed("tls: a malformed key update");
      handshake_.clear();
      if (!read_->update()) return failed("tls: the key update failed");
      if (request == 1) {
        // Answered before any further data of ours, and under the old key.
        if (!sealRecord(kHandshake, std::string_view("\x18\x00\x00\x01\x00", 5), out) ||
            !write_->update()) {
          return failed("tls: the key update failed");
        }
      }
    }
  }
  return r;
}

}  // namespace nodra::relay
