// The relay's ACME client (RFC 8555): an ECDSA P-256 account key, requests
// signed as flattened JWS, and one certificate order proved with DNS-01.
// Only what the relay needs: ES256, no key roll-over, no revocation.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/http.h"
#include "util/json.h"

namespace nodra::acme {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A fresh ECDSA P-256 key from the system's secure random source.
Result<Key> NewKey();
// The key as one "EC PRIVATE KEY" PEM block (SEC 1 DER), no headers.
Result<std::string> KeyPEM(EVP_PKEY* key);
// Reads the first PEM block of text, whatever its label, as a SEC 1 EC key.
// Fails with "no key in it" when there is no PEM block, or with the parser's
// error ("the key does not parse: ...").
Result<Key> ParseKey(std::string_view text);
// The unpadded base64url SHA-256 of the key's JWK: 43 characters.
std::string Thumbprint(EVP_PKEY* key);
// The DNS-01 TXT value for a challenge token: base64url(SHA-256(token "." thumbprint)).
std::string DNSValue(std::string_view token, EVP_PKEY* accountKey);

// A problem document of the CA (RFC 8555 section 6.7).
struct Problem {
  std::string Type;
  std::string Detail;
  int64_t Status = 0;

  // The type without "urn:ietf:params:acme:error:", then ": " and the detail
  // when there is one: "badNonce: JWS has an invalid anti-replay nonce".
  std::string text() const;
  // The problem as an error: text() as the message, tagged with Type, so a
  // caller can ask err.isKind("urn:ietf:params:acme:error:badNonce").
  Error error() const;
};
// Reads a problem from a JSON object; members that are missing stay as they are.
Result<> decodeProblem(const Json& obj, Problem& out);

inline constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// The DNS side of a challenge. Present makes a TXT record with the value under
// the name and returns once it can be seen from outside; CleanUp takes it away
// again and is called after every successful Present, whatever happens next.
class Solver {
 public:
  virtual ~Solver() = default;
  virtual Result<> CleanUp(const Context& ctx, const std::string& name,
                           const std::string& value) = 0;
  virtual Result<> Present(const Context& ctx, const std::string& name,
                           const std::string& value) = 0;
};

// The CA's directory: the endpoints the client uses.
struct directory {
  std::string NewNonce;
  std::string NewAccount;
  std::string NewOrder;
};

// One client per certificate order, used by one thread at a time.
class Client {
 public:
  std::string Directory;  // URL of the CA's directory document
  acme::Key Key;          // the account key; signs every request
  // Pause between two polls of an order or authorization; zero or less means 2 s.
  std::chrono::milliseconds Poll{0};

  // Finds or makes the account of Key (termsOfServiceAgreed, and a mailto:
  // contact when email is not empty) and remembers its URL. Fails with
  // "making the account: %w" or "the ACME server did not say the account's address".
  Result<> Register(const Context& ctx, const std::string& email);

  // Orders a certificate for name, proves it through solver with DNS-01 and
  // returns the chain as PEM exactly as the CA sent it (end entity first). The
  // request is signed with certKey. Needs a successful Register first.
  Result<std::string> Obtain(const Context& ctx, const std::string& name, EVP_PKEY* certKey,
                             Solver& solver);

  // The pieces below are the protocol's plumbing, public for the tests.

  // Fetches the directory once per client. Fails with
  // "the ACME directory answered 503 Service Unavailable" and the like.
  Result<> discover(const Context& ctx);
  // Fetches a nonce with HEAD; "the ACME server gave no nonce" without one.
  Result<> freshNonce(const Context& ctx);
  // The flattened JWS of a request to url. payload is nullptr for a
  // POST-as-GET; the key is embedded only for newAccount, otherwise the
  // account's URL names it.
  Result<std::string> sign(const std::string& url, const nlohmann::json* payload,
                           bool embedKey) const;
  // Sends one signed request, once more after a badNonce answer. An answer
  // with status 400 or more fails with its Problem (or, without one, the HTTP
  // status text as its type). A JSON answer is decoded into out when given.
  Result<HttpResponse> post(const Context& ctx, const std::string& url,
                            const nlohmann::json* payload, bool embedKey, Json* out);
  // Waits Poll or until the context ends (then its error).
  Result<> sleep(const Context& ctx) const;

  const directory& dir() const { return dir_; }
  const std::string& kid() const { return kid_; }

 private:
  Result<> authorize(const Context& ctx, const std::string& url, Solver& solver);

  directory dir_;
  std::string kid_;
  std::string nonce_;
};

}  // namespace nodra::acme
