// The account and the one signed request path every ACME call goes through.
#include <fmt/format.h>

#include "acme/acme.h"
#include "acme/answers.h"
#include "acme/jose.h"
#include "util/counters.h"

namespace nodra::acme {
namespace {

// Problem::text strips this prefix: "urn:ietf:params:acme:error:malformed" with no detail reads
// "malformed", while a type outside the namespace is shown whole.
constexpr std::string_view kErrorPrefix = "urn:ietf:params:acme:error:";
// ACME answers carry at most a certificate chain; a CA that sends more is cut off.
constexpr size_t kMaxBody = 1 << 20;

// Every request to the CA is built here, whether GET, HEAD or POST, so all of them share one body
// limit.
HttpRequest request(std::string method, std::string url) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.maxBody = kMaxBody;
  return req;
}

// Every request to the CA, counted by how it went.
Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) {
  // Transport failures, answers below 400 and refusals each have their own counter; a badNonce
  // retry counts as a second request.
  auto resp = httpDo(ctx, req);
  counters::add(!resp                ? counters::Counter::AcmeFailed
                : resp->status < 400 ? counters::Counter::AcmeOK
                                     : counters::Counter::AcmeRefused);
  return resp;
}

// JSON as a string literal: the %q of the header texts.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

std::string Problem::text() const {
  std::string_view type = Type;
  if (type.starts_with(kErrorPrefix)) type.remove_prefix(kErrorPrefix.size());
  if (Detail.empty()) return std::string(type);
  return fmt::format("{}: {}", type, Detail);
}

// The tag is the full Type, not the shortened text, so kinds are compared as whole URNs.
Error Problem::error() const { return Error(text()).tagged(Type); }

// Stops at the first member of the wrong type; members read before it stay written to out.
Result<> decodeProblem(const Json& obj, Problem& out) {
  if (auto r = expectObject(obj, "the problem"); !r) return r;
  if (auto r = readString(obj, "type", out.Type); !r) return r;
  if (auto r = readString(obj, "detail", out.Detail); !r) return r;
  return readInt(obj, "status", out.Status);
}

Result<> decodeDirectory(const Json& doc, directory& d) {
  if (auto r = expectObject(doc, "the ACME directory"); !r) return r;
  for (auto [key, field] :
       {std::pair{"newNonce", &d.NewNonce}, std::pair{"newAccount", &d.NewAccount},
        std::pair{"newOrder", &d.NewOrder}}) {
    if (auto r = readString(doc, key, *field); !r) return r;
  }
  return {};
}

Result<> Client::discover(const Context& ctx) {
  // A non-empty NewOrder marks the directory as fetched, so later calls send nothing.
  if (!dir_.NewOrder.empty()) return {};
  auto resp = send(ctx, request("GET", Directory));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(fmt::format("the ACME directory answered {}", resp->statusText()));
  }
  auto doc = parseJSON(resp->body);
  if (!doc) return fail(doc.error());
  // Decoding into a local leaves dir_ as it was when the directory fails halfway.
  directory d;
  if (auto r = decodeDirectory(*doc, d); !r) return r;
  dir_ = d;
  return {};
}

Result<> Client::freshNonce(const Context& ctx) {
  auto resp = send(ctx, request("HEAD", dir_.NewNonce));
  if (!resp) return fail(resp.error());
  nonce_ = resp->header("Replay-Nonce");
  if (nonce_.empty()) return fail("the ACME server gave no nonce");
  return {};
}

Result<std::string> Client::sign(const std::string& url, const nlohmann::json* payload,
                                 bool embedKey) const {
  // Only newAccount embeds the JWK; every other request names the account by kid_, so Register
  // must have set it first. quoted escapes each text into a JSON string.
  std::string header = embedKey ? fmt::format(R"({{"alg":"ES256","jwk":{},"nonce":{},"url":{}}})",
                                              jwk(Key.get()), quoted(nonce_), quoted(url))
                                : fmt::format(R"({{"alg":"ES256","kid":{},"nonce":{},"url":{}}})",
                                              quoted(kid_), quoted(nonce_), quoted(url));
  // nlohmann::json keeps members sorted, which is the order the CA sees them in.
  std::string body = payload ? base64url(writeJSON(Json(*payload))) : "";
  // For a POST-as-GET the payload part is empty, so the signed text ends in ".".
  std::string protectedPart = base64url(header);
  auto sig = signES256(Key.get(), protectedPart + "." + body);
  if (!sig) return fail(sig.error());
  Json jws;
  jws["payload"] = body;
  jws["protected"] = protectedPart;
  jws["signature"] = base64url(*sig);
  return writeJSON(jws);
}

Result<HttpResponse> Client::post(const Context& ctx, const std::string& url,
                                  const nlohmann::json* payload, bool embedKey, Json* out) {
  HttpResponse resp;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (nonce_.empty()) {
      if (auto r = freshNonce(ctx); !r) return fail(r.error());
    }
    auto jws = sign(url, payload, embedKey);
    if (!jws) return fail(jws.error());
    // Each nonce serves one request: it is dropped once it is signed in, and the answer's
    // Replay-Nonce, when there is one, becomes the next.
    nonce_.clear();
    HttpRequest req = request("POST", url);
    req.headers.emplace_back("Content-Type", "application/jose+json");
    req.body = std::move(*jws);
    auto answer = send(ctx, req);
    if (!answer) return fail(answer.error());
    resp = std::move(*answer);
    nonce_ = resp.header("Replay-Nonce");
    if (resp.status < 400) break;

    Problem problem;
    // Decoded into a separate Problem and taken only when it reads whole, so a malformed problem
    // falls back to the HTTP status text.
    if (auto doc = parseJSON(resp.body); doc && doc->is_object()) {
      Problem decoded;
      if (decodeProblem(*doc, decoded)) problem = decoded;
    }
    // Only the first attempt retries a badNonce, using the nonce the refusal carried or, without
    // one, a nonce fetched anew.
    if (problem.Type == kBadNonce && attempt == 0) continue;
    if (problem.Type.empty()) {
      problem.Type = resp.statusText();
      problem.Status = resp.status;
    }
    return fail(problem.error());
  }
  // out is filled only for a non-empty body whose Content-Type mentions json, so a PEM chain
  // leaves it untouched.
  if (out != nullptr && !resp.body.empty() &&
      resp.header("Content-Type").find("json") != std::string::npos) {
    auto doc = parseJSON(resp.body);
    if (!doc) return fail(doc.error());
    *out = std::move(*doc);
  }
  return resp;
}

Result<> Client::Register(const Context& ctx, const std::string& email) {
  if (auto r = discover(ctx); !r) return r;
  nlohmann::json payload = {{"termsOfServiceAgreed", true}};
  if (!email.empty()) payload["contact"] = {"mailto:" + email};
  auto resp = post(ctx, dir_.NewAccount, &payload, true, nullptr);
  if (!resp) return fail(Error::wrap("making the account: ", resp.error()));
  // Location is read whether the account was made or found, since post accepts any status below
  // 400.
  kid_ = resp->header("Location");
  if (kid_.empty()) return fail("the ACME server did not say the account's address");
  return {};
}

Result<> Client::sleep(const Context& ctx) const {
  // A Poll of 0 or -5 ms waits 2000 ms. When ctx.sleep reports false but the context has no error,
  // the pause counts as done.
  auto pause = Poll.count() > 0 ? Poll : std::chrono::milliseconds(2000);
  if (!ctx.sleep(pause)) {
    if (auto e = ctx.err()) return fail(*e);
  }
  return {};
}

}  // namespace nodra::acme
