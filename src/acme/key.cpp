// Keys and the JOSE encodings: everything here is pure apart from the random
// source that key making and signing draw from.
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <memory>

#include "acme/acme.h"
#include "acme/jose.h"

namespace nodra::acme {
namespace {

// Turns a C free function into a unique_ptr deleter, so each OpenSSL object below is released on
// every return path.
template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
// OPENSSL_free is a macro, so it cannot be a Freer argument.
struct OsslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// A coordinate of the public point as exactly 32 big-endian bytes.
std::string coordinate(EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  std::string out(32, '\0');
  if (EVP_PKEY_get_bn_param(key, param, &raw) == 1) {
    BnPtr bn(raw);
    // Left-padding keeps a coordinate whose top byte is zero at the 32 bytes a JWK needs.
    BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32);
  }
  return out;
}

}  // namespace

std::string opensslError() {
  // Only the newest reason is reported; clearing the whole queue keeps stale entries out of later
  // messages.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  std::string text = reason ? reason : "unknown error";
  ERR_clear_error();
  return text;
}

std::string base64url(std::string_view data) {
  // EVP_EncodeBlock writes padded standard base64 plus a NUL, hence the extra byte; n leaves the
  // NUL out. Example: 32 bytes give 44 characters with one "=", trimmed to 43.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> base64urlDecode(std::string_view text) {
  // Standard-alphabet characters and padding are refused, so only the url-safe unpadded form
  // decodes.
  std::string std(text);
  for (char& c : std) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return fail("not base64url");
    }
  }
  // Padding is put back for EVP_DecodeBlock: 43 characters get one "=". A length of 4k+1 would
  // need three, which no base64 text has.
  size_t pad = (4 - std.size() % 4) % 4;
  if (pad == 3) return fail("not base64url");
  std.append(pad, '=');
  std::string out(std.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std.data()),
                          static_cast<int>(std.size()));
  if (n < 0) return fail("not base64url");
  // EVP_DecodeBlock counts the zero bytes that padding stands for, so they are cut: 44 characters
  // give 33 bytes, less 1 is 32.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string jwk(EVP_PKEY* key) {
  // Members in lexicographic order without whitespace, the exact text RFC 7638 hashes.
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})",
                     base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X)),
                     base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y)));
}

std::string thumbprintOf(std::string_view jwkText) { return base64url(sha256(jwkText)); }

std::string Thumbprint(EVP_PKEY* key) { return thumbprintOf(jwk(key)); }

std::string DNSValue(std::string_view token, EVP_PKEY* accountKey) {
  // The digest is 32 bytes, so the TXT value is always 43 characters.
  return base64url(sha256(fmt::format("{}.{}", token, Thumbprint(accountKey))));
}

Result<std::string> joseSignature(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return fail("the signature does not parse: " + opensslError());
  std::string out(64, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.data());
  // BN_bn2binpad left-pads short values and returns -1 for any over 32 bytes, so r and s each fill
  // exactly their half.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return fail("the signature is too long for ES256");
  }
  return out;
}

Result<std::string> signES256(EVP_PKEY* key, std::string_view data) {
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  // This first call, with no buffer, only reports the largest size a signature can take.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return fail("signing: " + opensslError());
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail("signing: " + opensslError());
  }
  // DER drops leading zero bytes of r and s, so a signature can be shorter than that maximum.
  der.resize(len);
  return joseSignature(der);
}

Result<Key> NewKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail("making a key: " + opensslError());
  return key;
}

Result<std::string> KeyPEM(EVP_PKEY* key) {
  // The type-specific structure of an EC key pair is the SEC 1 form; zero encoders means none
  // matched.
  std::unique_ptr<OSSL_ENCODER_CTX, Freer<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 ||
      OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) {
    return fail("encoding the key: " + opensslError());
  }
  // OSSL_ENCODER_to_data allocated the buffer because data was null; it is copied, then freed.
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

Result<Key> ParseKey(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The first block is taken whatever its label, and its name and headers are freed unread. The
  // error queue is cleared because the message does not use it.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return fail("no key in it");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, OsslFree> owned(data);
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, Freer<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>> dec(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr,
                                    nullptr));
  const unsigned char* p = data;
  size_t left = static_cast<size_t>(len);
  // The decoder takes only DER type-specific EC key pairs. raw is checked as well because it is
  // set only when a key came out.
  if (!dec || OSSL_DECODER_from_data(dec.get(), &p, &left) != 1 || raw == nullptr) {
    return fail("the key does not parse: " + opensslError());
  }
  return Key(raw);
}

}  // namespace nodra::acme
