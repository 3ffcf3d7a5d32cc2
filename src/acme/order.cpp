// One certificate order for one name, proved with DNS-01.
#include <fmt/format.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include "acme/acme.h"
#include "acme/answers.h"
#include "acme/jose.h"

namespace nodra::acme {
namespace {

// With the default pause of 2 s both waits last about two minutes.
constexpr int kOrderPolls = 60;  // polls after the first look: 61 in all
// Unlike kOrderPolls, this counts every look: authorize pauses before each of its at most 62 polls
// of the authorization, so nothing is read right after the answer is posted.
constexpr int kAuthzPolls = 62;

// Leaves out as it was when obj has no "error" member. Otherwise it decodes into a copy that
// starts from any earlier problem, and stores the copy only if decoding succeeds, so a failed
// decode never leaves a half-written problem behind.
Result<> readProblem(const Json& obj, std::optional<Problem>& out) {
  const Json* p = member(obj, "error");
  if (p == nullptr) return {};
  Problem problem = out.value_or(Problem{});
  if (auto r = decodeProblem(*p, problem); !r) return r;
  out = problem;
  return {};
}

// Turns a C free function into a stateless deleter type, so each unique_ptr below frees its object
// with the matching OpenSSL call on every return path.
template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};

// A PKCS #10 request for name, as DER: the common name and the one DNS
// subject alternative name, signed with SHA-256.
Result<std::string> certificateRequest(const std::string& name, EVP_PKEY* key) {
  // From here on every early return frees the request.
  std::unique_ptr<X509_REQ, Freer<X509_REQ, X509_REQ_free>> req(X509_REQ_new());
  if (!req) return fail("making the certificate request: " + opensslError());
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  auto* cn = reinterpret_cast<const unsigned char*>(name.c_str());
  std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>> sans(
      sk_GENERAL_NAME_new_null());
  // dns and ia5 are owned raw pointers until they are handed on: ia5 goes into dns, then dns goes
  // into the stack. Each is nulled once handed over, so the two frees below release only what was
  // never handed over, and freeing a null pointer does nothing.
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  bool ok = sans && dns && ia5 && ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size()));
  if (ok) {
    GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
    ia5 = nullptr;
    ok = sk_GENERAL_NAME_push(sans.get(), dns) > 0;
    if (ok) dns = nullptr;
  }
  ASN1_IA5STRING_free(ia5);
  GENERAL_NAME_free(dns);
  // Built by X509V3_add1_i2d and freed with its extensions after the chain, whether signing
  // succeeded or not.
  STACK_OF(X509_EXTENSION)* exts = nullptr;
  // The && chain stops at the first failing step. The extension and the public key are set before
  // X509_REQ_sign, because the signature covers them.
  ok = ok && X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) == 1 &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, cn, -1, -1, 0) == 1 &&
       X509V3_add1_i2d(&exts, NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
       X509_REQ_add_extensions(req.get(), exts) == 1 && X509_REQ_set_pubkey(req.get(), key) == 1 &&
       X509_REQ_sign(req.get(), key, EVP_sha256()) > 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) return fail("making the certificate request: " + opensslError());
  unsigned char* der = nullptr;
  // With der null, i2d_X509_REQ allocates the buffer itself; it is copied into out and then
  // released with OPENSSL_free.
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return fail("making the certificate request: " + opensslError());
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// A null document succeeds and leaves o unchanged. Otherwise the fields are read in turn and the
// first failure is returned, so fields read before it may already be overwritten.
Result<> decodeOrder(const Json& doc, order& o) {
  if (doc.is_null()) return {};
  if (auto r = expectObject(doc, "the order"); !r) return r;
  for (auto [key, field] : {std::pair{"status", &o.Status}, std::pair{"finalize", &o.Finalize},
                            std::pair{"certificate", &o.Certificate}}) {
    if (auto r = readString(doc, key, *field); !r) return r;
  }
  if (auto r = readStrings(doc, "authorizations", o.Authorizations); !r) return r;
  return readProblem(doc, o.Error);
}

// The challenge list is built aside and assigned only when every challenge decodes. When readArray
// finds no array, the earlier list in a stays.
Result<> decodeAuthz(const Json& doc, authz& a) {
  if (doc.is_null()) return {};
  if (auto r = expectObject(doc, "the authorization"); !r) return r;
  if (auto r = readString(doc, "status", a.Status); !r) return r;
  if (const Json* id = member(doc, "identifier")) {
    if (auto r = expectObject(*id, "the identifier"); !r) return r;
    if (auto r = readString(*id, "value", a.Identifier); !r) return r;
  }
  auto list = readArray(doc, "challenges");
  if (!list) return fail(list.error());
  if (*list == nullptr) return {};
  std::vector<challenge> challenges;
  for (const Json& item : **list) {
    if (auto r = expectObject(item, "a challenge"); !r) return r;
    challenge c;
    for (auto [key, field] : {std::pair{"type", &c.Type}, std::pair{"url", &c.URL},
                              std::pair{"token", &c.Token}, std::pair{"status", &c.Status}}) {
      if (auto r = readString(item, key, *field); !r) return r;
    }
    if (auto r = readProblem(item, c.Error); !r) return r;
    challenges.push_back(std::move(c));
  }
  a.Challenges = std::move(challenges);
  return {};
}

// Returns the label of the first PEM header, for example "CERTIFICATE" from "-----BEGIN
// CERTIFICATE-----". It returns "" when there is no header, or when a line end comes before the
// closing dashes.
std::string firstPemType(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ";
  size_t at = text.find(begin);
  if (at == std::string_view::npos) return "";
  text.remove_prefix(at + begin.size());
  size_t end = text.find("-----");
  size_t eol = text.find('\n');
  if (end == std::string_view::npos || (eol != std::string_view::npos && eol < end)) return "";
  return std::string(text.substr(0, end));
}

// Runs the whole order: it creates the order, satisfies each authorization, finalizes with a CSR
// for certKey, polls the order until it is valid, then fetches the PEM. It needs an account from
// Register, because kid_ must be set.
Result<std::string> Client::Obtain(const Context& ctx, const std::string& name, EVP_PKEY* certKey,
                                   Solver& solver) {
  if (kid_.empty()) return fail("no account: Register first");
  nlohmann::json newOrder = {{"identifiers", {{{"type", "dns"}, {"value", name}}}}};
  Json doc;
  order o;
  auto resp = post(ctx, dir_.NewOrder, &newOrder, false, &doc);
  if (resp) {
    // A decode failure is folded into resp, so both kinds of failure get the same "ordering: "
    // prefix.
    if (auto r = decodeOrder(doc, o); !r) resp = std::unexpected(r.error());
  }
  if (!resp) return fail(Error::wrap("ordering: ", resp.error()));
  // The order's own URL, used for every later poll of its status.
  std::string orderURL = resp->header("Location");

  // Authorizations are settled one at a time in the server's order; the first failure ends Obtain.
  for (const std::string& url : o.Authorizations) {
    if (auto r = authorize(ctx, url, solver); !r) return fail(r.error());
  }

  auto csr = certificateRequest(name, certKey);
  if (!csr) return fail(csr.error());
  nlohmann::json finalize = {{"csr", base64url(*csr)}};
  // Cleared so that the finalize response is decoded from a fresh document.
  doc = Json();
  resp = post(ctx, o.Finalize, &finalize, false, &doc);
  if (resp) {
    if (auto r = decodeOrder(doc, o); !r) resp = std::unexpected(r.error());
  }
  if (!resp) return fail(Error::wrap("finishing the order: ", resp.error()));

  // The first pass looks at the order returned by finalize. Only "valid" and "invalid" decide
  // early; any other status, such as "processing", leads to a pause and a fresh POST-as-GET of
  // orderURL.
  for (int polls = 0;; ++polls) {
    if (o.Status == "valid") {
      // A null payload makes this a POST-as-GET, and no document is decoded; the body is kept as
      // text.
      auto cert = post(ctx, o.Certificate, nullptr, false, nullptr);
      if (!cert) return fail(Error::wrap("fetching the certificate: ", cert.error()));
      // Only the type of the first PEM block is checked; any blocks after it are returned
      // unchecked.
      if (firstPemType(cert->body) != "CERTIFICATE") {
        return fail("what came back is not a certificate");
      }
      return std::move(cert->body);
    }
    if (o.Status == "invalid" || polls > kOrderPolls) {
      if (o.Error) return fail(Error::wrap("the order failed: ", o.Error->error()));
      return fail(fmt::format("the order is {}", o.Status));
    }
    if (auto r = sleep(ctx); !r) return fail(r.error());
    doc = Json();
    if (auto r = post(ctx, orderURL, nullptr, false, &doc); !r) return fail(r.error());
    if (auto r = decodeOrder(doc, o); !r) return fail(r.error());
  }
}

// Settles one authorization by DNS-01: it publishes the TXT record, answers the challenge, then
// polls url until the server decides. The record is removed on every return after it was
// published.
Result<> Client::authorize(const Context& ctx, const std::string& url, Solver& solver) {
  Json doc;
  authz a;
  if (auto r = post(ctx, url, nullptr, false, &doc); !r) return fail(r.error());
  if (auto r = decodeAuthz(doc, a); !r) return r;
  // An authorization that is already valid needs no record.
  if (a.Status == "valid") return {};

  const challenge* dns01 = nullptr;
  for (const challenge& c : a.Challenges) {
    // Only the first dns-01 challenge is used.
    if (c.Type == "dns-01") {
      dns01 = &c;
      break;
    }
  }
  if (dns01 == nullptr) return fail("the ACME server offered no DNS challenge");
  // Copied: the challenge list is replaced by every poll below.
  const std::string challengeURL = dns01->URL;
  std::string_view domain = a.Identifier;
  // A wildcard shares the base name's record: "*.example.org" gives "_acme-challenge.example.org".
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  const std::string record = fmt::format("_acme-challenge.{}", domain);
  // The TXT value is derived from the challenge token and the account key.
  const std::string value = DNSValue(dns01->Token, Key.get());

  if (auto r = solver.Present(ctx, record, value); !r) {
    return fail(Error::wrap("the DNS record for the challenge: ", r.error()));
  }
  // The record goes whatever happens from here, even when ctx has ended.
  struct Cleanup {
    Solver& solver;
    const std::string& record;
    const std::string& value;
    ~Cleanup() { (void)solver.CleanUp(Context(), record, value); }
  } cleanup{solver, record, value};

  // The payload is an empty object, not null; a null payload is used in this file for POST-as-GET
  // reads.
  nlohmann::json empty = nlohmann::json::object();
  if (auto r = post(ctx, challengeURL, &empty, false, nullptr); !r) {
    return fail(Error::wrap("answering the challenge: ", r.error()));
  }
  for (int polls = 0; polls < kAuthzPolls; ++polls) {
    // Pauses before each poll. If ctx ends during the pause, its error is returned as it is, and
    // the record is still cleaned up.
    if (auto r = sleep(ctx); !r) return r;
    doc = Json();
    if (auto r = post(ctx, url, nullptr, false, &doc); !r) return fail(r.error());
    if (auto r = decodeAuthz(doc, a); !r) return r;
    if (a.Status == "valid") return {};
    if (a.Status == "invalid") {
      // Reports the problem of the first dns-01 challenge that carries one, or a bare message when
      // none does.
      for (const challenge& c : a.Challenges) {
        if (c.Type == "dns-01" && c.Error) {
          return fail(Error::wrap("the challenge failed: ", c.Error->error()));
        }
      }
      return fail("the challenge failed");
    }
  }
  // Reached after 62 polls that found neither "valid" nor "invalid".
  return fail("the challenge was not decided in two minutes");
}

}  // namespace nodra::acme
