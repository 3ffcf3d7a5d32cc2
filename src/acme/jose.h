// The byte-level encodings of signed ACME requests (RFC 7515, 7517, 7638),
// kept apart so that their exact forms can be tested on their own.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace nodra::acme {

// RFC 4648 section 5 without "=" padding.
std::string base64url(std::string_view data);
// The reverse; fails on characters outside the alphabet.
Result<std::string> base64urlDecode(std::string_view text);
std::string sha256(std::string_view data);

// The public key as the canonical JWK text of RFC 7638:
// {"crv":"P-256","kty":"EC","x":"...","y":"..."}, x and y as 32 bytes each.
std::string jwk(EVP_PKEY* key);
// base64url(SHA-256(jwk text)).
std::string thumbprintOf(std::string_view jwkText);

// A DER ECDSA-Sig-Value turned into JOSE's form: r then s, each exactly 32
// big-endian bytes (RFC 7518 section 3.4).
Result<std::string> joseSignature(std::string_view der);
// ES256 over data with key, in JOSE's form.
Result<std::string> signES256(EVP_PKEY* key, std::string_view data);

// The OpenSSL error queue's most recent reason, emptied, for messages.
std::string opensslError();

}  // namespace nodra::acme
