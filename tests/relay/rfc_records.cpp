/*
 * Implements TLS 1.3 record protection and the post-handshake messages it carries, on OpenSSL's
 * EVP AEAD and HKDF primitives. An RfcRecords holds one traffic secret and derives its key and IV
 * through expandLabel in install. Each sealed record, and each record that opens successfully,
 * uses one sequence number, which nonce XORs into the IV. update replaces the secret with its
 * "traffic upd" expansion, reinstalls the keys, restarts the sequence at zero and counts a
 * generation. An RfcRecords built for a suite outside the three known ones aborts in its
 * constructor, and so does any failed key setup.
 */
#include "rfc_records.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>

namespace nodra::test {
namespace {

// The EVP algorithm names for a suite, with its key length and hash length in bytes.
struct SuiteInfo {
  const char* aead;
  const char* hash;
  size_t keyLen, hashLen;
};

// Knows only the three TLS 1.3 AEAD suites and aborts on any other, so callers never get an empty
// row. For example, 0x1302 gives AES-256-GCM with a 32-byte key and SHA384 with 48-byte secrets.
SuiteInfo info(uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return {"AES-128-GCM", "SHA256", 16, 32};
    case 0x1302:
      return {"AES-256-GCM", "SHA384", 32, 48};
    case 0x1303:
      return {"ChaCha20-Poly1305", "SHA256", 32, 32};
  }
  std::fprintf(stderr, "rfc_records: suite %#x is not a TLS 1.3 AEAD suite\n", suite);
  std::abort();
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "rfc_records: %s failed\n", what);
  std::abort();
}

// Every one of the three AEADs uses a 16-byte tag and a 12-byte per-record nonce.
constexpr size_t kTagLen = 16, kIvLen = 12;

// Encrypts or decrypts body in place with the AEAD; false when the tag is
// wrong on the way in.
bool aead(uint16_t suite, bool seal, const std::string& key, const std::string& nonce,
          std::string_view aad, std::string& body, std::string& tag) {
  // Fetched once per suite: a fuzzer seals many records.
  static EVP_CIPHER* const ciphers[] = {EVP_CIPHER_fetch(nullptr, info(0x1301).aead, nullptr),
                                        EVP_CIPHER_fetch(nullptr, info(0x1302).aead, nullptr),
                                        EVP_CIPHER_fetch(nullptr, info(0x1303).aead, nullptr)};
  // The suite code picks the cached cipher: 0x1302 - 0x1301 = 1.
  EVP_CIPHER* cipher = ciphers[suite - 0x1301];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (cipher == nullptr || ctx == nullptr) broken("the AEAD setup");
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  int n = 0;
  // The nonce length is set before the key and nonce are given in a second init. The AAD then goes
  // in as an update with no output buffer.
  bool ok = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, seal ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                                nullptr) == 1 &&
            EVP_CipherInit_ex2(ctx, nullptr, u(key), u(nonce), seal ? 1 : 0, nullptr) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                             static_cast<int>(aad.size())) == 1;
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // An empty body skips the update. The header is still authenticated and a tag is still produced.
  if (ok && !body.empty()) {
    ok = EVP_CipherUpdate(ctx, o, &n, u(body), static_cast<int>(body.size())) == 1;
  }
  // When opening, the expected tag must be set before Final, which checks it. A wrong tag makes
  // Final fail, so aead returns false.
  if (ok && !seal) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag.data()) == 1;
  }
  ok = ok && EVP_CipherFinal_ex(ctx, o + body.size(), &n) == 1;
  // The tag can be read only after Final.
  if (ok && seal) {
    tag.assign(kTagLen, '\0');
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, tag.data()) == 1;
    if (!ok) broken("sealing");
  }
  EVP_CIPHER_CTX_free(ctx);
  // On failure, body is left as it was given.
  if (ok) body = std::move(out);
  return ok;
}

// The 5-byte record header is type, legacy version 0x0303, then a 16-bit length. For example, type
// 23 with length 0x0123 gives 17 03 03 01 23.
std::string header(uint8_t type, size_t length) {
  return {static_cast<char>(type), 0x03, 0x03, static_cast<char>(length >> 8),
          static_cast<char>(length & 0xff)};
}

}  // namespace

std::string expandLabel(uint16_t suite, std::string_view secret, std::string_view label,
                        std::string_view context, size_t length) {
  // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; } HkdfLabel
  std::string full = "tls13 " + std::string(label);
  // For label "key" and length 16, the bytes are 00 10, 09, "tls13 key", then 00 for the empty
  // context.
  std::string hkdfLabel = {static_cast<char>(length >> 8), static_cast<char>(length & 0xff),
                           static_cast<char>(full.size())};
  hkdfLabel += full;
  hkdfLabel += static_cast<char>(context.size());
  hkdfLabel += context;

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // Expand only: the traffic secret is already a pseudorandom key, so no extract step is run.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(info(suite).hash),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, hkdfLabel.data(), hkdfLabel.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  if (ctx == nullptr ||
      EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params) != 1) {
    broken("HKDF-Expand-Label");
  }
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

RfcRecords::RfcRecords(uint16_t suite, std::string_view secret, uint64_t seq)
    : suite_(suite), secret_(secret), seq_(seq) {
  // A secret must match the hash: 32 bytes for SHA256, 48 for SHA384.
  if (secret_.size() != info(suite_).hashLen) broken("a secret of the hash's length");
  install();
}

RfcRecords::~RfcRecords() = default;

void RfcRecords::install() {
  key_ = expandLabel(suite_, secret_, "key", "", info(suite_).keyLen);
  iv_ = expandLabel(suite_, secret_, "iv", "", kIvLen);
}

void RfcRecords::update() {
  secret_ = expandLabel(suite_, secret_, "traffic upd", "", info(suite_).hashLen);
  install();
  seq_ = 0;
  generation_++;
}

// The sequence number, big-endian and left-padded to the IV's length, XORed
// with the IV (5.3).
std::string RfcRecords::nonce() const {
  std::string n = iv_;
  // For seq 1, only the low bit of the IV's last byte flips.
  for (size_t i = 0; i < 8; i++) n[kIvLen - 1 - i] ^= static_cast<char>((seq_ >> (8 * i)) & 0xff);
  return n;
}

std::string RfcRecords::sealInner(std::string_view inner) {
  // The AAD is the sealed record's own header. Its outer type is always application data and its
  // length counts the tag, so a 10-byte inner plaintext gives a length of 26.
  std::string aad = header(kApplicationDataType, inner.size() + kTagLen);
  std::string body(inner), tag;
  aead(suite_, true, key_, nonce(), aad, body, tag);
  seq_++;
  return aad + body + tag;
}

std::string RfcRecords::seal(uint8_t type, std::string_view content, size_t padding) {
  std::string inner(content);
  // The inner plaintext is content, then one type byte, then padding zeros.
  inner += static_cast<char>(type);
  inner.append(padding, '\0');
  return sealInner(inner);
}

std::optional<RfcRecords::Record> RfcRecords::open(std::string_view in) {
  if (in.size() < 5) return std::nullopt;
  size_t length =
      static_cast<size_t>(static_cast<uint8_t>(in[3])) << 8 | static_cast<uint8_t>(in[4]);
  if (in.size() < 5 + length) return std::nullopt;
  Record r;
  r.size = 5 + length;
  // A record shorter than a tag comes back unauthentic but with its size, so the caller can step
  // over it. The sequence number does not move.
  if (length < kTagLen) return r;
  std::string body(in.substr(5, length - kTagLen));
  std::string tag(in.substr(5 + length - kTagLen, kTagLen));
  // The received header serves as the AAD exactly as it arrived. A failed open leaves seq_
  // unchanged.
  if (!aead(suite_, false, key_, nonce(), in.substr(0, 5), body, tag)) return r;
  seq_++;
  r.authentic = true;
  // Trailing zeros are padding, and the last nonzero byte is the type. A body of all zeros leaves
  // type 0 and empty content.
  size_t end = body.size();
  while (end > 0 && body[end - 1] == 0) end--;
  if (end > 0) {
    r.type = static_cast<uint8_t>(body[end - 1]);
    r.content = body.substr(0, end - 1);
  }
  return r;
}

std::string handshakeMessage(uint8_t type, std::string_view body) {
  // A 24-bit big-endian length follows the type byte.
  std::string m = {static_cast<char>(type), static_cast<char>(body.size() >> 16),
                   static_cast<char>((body.size() >> 8) & 0xff),
                   static_cast<char>(body.size() & 0xff)};
  return m + std::string(body);
}

std::string keyUpdate(bool requested) {
  // The one-byte body is 1 for update_requested and 0 for update_not_requested.
  return handshakeMessage(kKeyUpdateMsg, std::string(1, requested ? '\1' : '\0'));
}

std::string newSessionTicket(size_t ticketLen) {
  // lifetime, age_add, nonce<0..255>, ticket<1..2^16-1>, extensions<0..2^16-2>
  std::string body = {0, 0, 0x1c, 0x20, 1, 2, 3, 4, 1, 0};
  body += static_cast<char>(ticketLen >> 8);
  body += static_cast<char>(ticketLen & 0xff);
  body.append(ticketLen, 't');
  // A zero extensions length.
  body += std::string(2, '\0');
  return handshakeMessage(kNewSessionTicketMsg, body);
}

std::string alert(uint8_t level, uint8_t description) {
  // Level, then description: alert(1, 0) is a warning close_notify.
  return {static_cast<char>(level), static_cast<char>(description)};
}

}  // namespace nodra::test
