#include "acme/jose.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include "acme/acme.h"
#include "acme_test_util.h"

namespace nodra::acme {
namespace {

using test::verifyES256;

// Number of significant bytes of a public coordinate.
int coordinateBytes(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, param, &bn);
  int n = BN_num_bytes(bn);
  BN_free(bn);
  return n;
}

TEST(Jose, JwkKeepsLeadingZeroBytesOfShortCoordinates) {
  // About one key in 256 has an x below 2^248; find one.
  Key key;
  for (int i = 0; i < 20000 && !key; ++i) {
    auto k = NewKey();
    ASSERT_TRUE(k);
    if (coordinateBytes(k->get(), OSSL_PKEY_PARAM_EC_PUB_X) < 32) key = std::move(*k);
  }
  ASSERT_TRUE(key);

  std::string text = jwk(key.get());
  auto parsed = parseJSON(text);
  ASSERT_TRUE(parsed);
  std::string x = parsed->at("x"), y = parsed->at("y");
  EXPECT_EQ(text, R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + R"("})");
  EXPECT_EQ(x.size(), 43u);
  auto rawX = base64urlDecode(x);
  ASSERT_TRUE(rawX);
  ASSERT_EQ(rawX->size(), 32u);
  EXPECT_EQ((*rawX)[0], '\0');

  std::string thumb = Thumbprint(key.get());
  EXPECT_EQ(thumb.size(), 43u);
  EXPECT_EQ(thumb, base64url(sha256(text)));
}

TEST(Jose, ThumbprintOfTheRfc7638Example) {
  // RFC 7638 section 3.1: the canonical JWK of its example RSA key and its thumbprint.
  const std::string rsaJwk =
      R"({"e":"AQAB","kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAt)"
      R"(VT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lq)"
      R"(t7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n)"
      R"(91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur)"
      R"(-kEgU8awapJzKnqDKgw"})";
  EXPECT_EQ(thumbprintOf(rsaJwk), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(Jose, SignatureKeepsLeadingZeroBytesOfShortRAndS) {
  // r = 1 and s one byte short of 32: DER drops what JOSE must keep.
  BIGNUM* r = BN_new();
  BIGNUM* s = BN_new();
  BN_set_word(r, 1);
  BN_set_word(s, 0xabcd);
  BN_lshift(s, s, 8 * 29);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  auto raw = joseSignature(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 64u);
  EXPECT_EQ(raw->substr(0, 31), std::string(31, '\0'));
  EXPECT_EQ((*raw)[31], '\x01');
  EXPECT_EQ(raw->substr(32, 2), std::string(1, '\0') + "\xab");

  EXPECT_FALSE(joseSignature("not DER"));
}

TEST(Jose, SignaturesVerifyWithThePublicKey) {
  auto key = NewKey();
  ASSERT_TRUE(key);
  for (int i = 0; i < 50; ++i) {
    std::string input = "header." + std::to_string(i);
    auto sig = signES256(key->get(), input);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_TRUE(verifyES256(key->get(), input, *sig));
    EXPECT_FALSE(verifyES256(key->get(), input + "x", *sig));
  }
}

TEST(Keys, PEMRoundTripAndRefusals) {
  auto key = NewKey();
  ASSERT_TRUE(key);
  auto pem = KeyPEM(key->get());
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\nM")) << *pem;
  EXPECT_TRUE(pem->ends_with("-----END EC PRIVATE KEY-----\n")) << *pem;

  auto back = ParseKey(*pem);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(jwk(back->get()), jwk(key->get()));
  auto sig = signES256(back->get(), "x");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verifyES256(key->get(), "x", *sig));

  // The label does not matter, only the bytes; text around the block neither.
  std::string relabelled = "junk\n" + *pem;
  for (std::string from : {"BEGIN EC PRIVATE KEY", "END EC PRIVATE KEY"}) {
    relabelled.replace(relabelled.find(from), from.size(),
                       from.starts_with("BEGIN") ? "BEGIN SOMETHING" : "END SOMETHING");
  }
  auto other = ParseKey(relabelled);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(jwk(other->get()), jwk(key->get()));

  auto none = ParseKey("just some text\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no key in it");
  auto broken =
      ParseKey("-----BEGIN EC PRIVATE KEY-----\naGVsbG8=\n-----END EC PRIVATE KEY-----\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("the key does not parse: "))
      << broken.error().message();
}

TEST(Problems, Texts) {
  struct Case {
    Problem problem;
    std::string text;
  } cases[] = {
      {{"urn:ietf:params:acme:error:badNonce", "JWS has an invalid anti-replay nonce", 400},
       "badNonce: JWS has an invalid anti-replay nonce"},
      {{"urn:ietf:params:acme:error:unauthorized", "", 403}, "unauthorized"},
      {{"503 Service Unavailable", "", 503}, "503 Service Unavailable"},
      {{"about:blank", "no", 400}, "about:blank: no"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.problem.text(), c.text);
    Error e = c.problem.error();
    EXPECT_EQ(e.message(), c.text);
    EXPECT_TRUE(e.isKind(c.problem.Type));
  }
}

}  // namespace
}  // namespace nodra::acme
