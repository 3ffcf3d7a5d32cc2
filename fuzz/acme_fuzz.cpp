// What the ACME client reads comes from a CA over the network. For any
// answer, each reader of it must
// - read the members RFC 8555 names: the record it gives, written back under
//   those names, reads as the same record;
// - only lay the answer over what it updates: a member the answer leaves out
//   keeps what the record held, one it gives replaces it, nothing else;
// - and a problem's text and error must say its type and detail.
// The certificate check must find the first PEM block's label or nothing.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "acme/answers.h"
#include "check.h"

namespace {

using namespace nodra;
using namespace nodra::acme;

constexpr std::string_view kWas = "was";

auto fields(const Problem& p) { return std::tie(p.Type, p.Detail, p.Status); }
auto fields(const directory& d) { return std::tie(d.NewNonce, d.NewAccount, d.NewOrder); }
auto fields(const order& o) {
  return std::tuple(o.Status, o.Authorizations, o.Finalize, o.Certificate,
                    o.Error ? std::optional(fields(*o.Error)) : std::nullopt);
}
auto fields(const challenge& c) {
  return std::tuple(c.Type, c.URL, c.Token, c.Status,
                    c.Error ? std::optional(fields(*c.Error)) : std::nullopt);
}

template <typename T>
bool same(const T& a, const T& b) {
  return fields(a) == fields(b);
}

bool same(const std::vector<challenge>& a, const std::vector<challenge>& b) {
  return std::ranges::equal(a, b,
                            [](const challenge& x, const challenge& y) { return same(x, y); });
}

bool same(const authz& a, const authz& b) {
  return a.Status == b.Status && a.Identifier == b.Identifier && same(a.Challenges, b.Challenges);
}

Json toJson(const Problem& p) {
  return {{"type", p.Type}, {"detail", p.Detail}, {"status", p.Status}};
}
Json toJson(const directory& d) {
  return {{"newNonce", d.NewNonce}, {"newAccount", d.NewAccount}, {"newOrder", d.NewOrder}};
}
Json toJson(const order& o) {
  Json j = {{"status", o.Status},
            {"authorizations", o.Authorizations},
            {"finalize", o.Finalize},
            {"certificate", o.Certificate}};
  if (o.Error) j["error"] = toJson(*o.Error);
  return j;
}
Json toJson(const authz& a) {
  Json list = Json::array();
  for (const challenge& c : a.Challenges) {
    Json j = {{"type", c.Type}, {"url", c.URL}, {"token", c.Token}, {"status", c.Status}};
    if (c.Error) j["error"] = toJson(*c.Error);
    list.push_back(std::move(j));
  }
  return {{"status", a.Status},
          {"identifier", {{"type", "dns"}, {"value", a.Identifier}}},
          {"challenges", std::move(list)}};
}

// A member laid over one that held kWas: the answer's value, or kWas where
// the answer has nothing (the fresh reading then has the empty value).
bool laidOver(std::string_view over, std::string_view fresh) {
  return over == fresh || (over == kWas && fresh.empty());
}

bool laidOver(const std::optional<Problem>& over, const std::optional<Problem>& fresh) {
  if (!fresh) return over && over->Type == kWas && over->Detail == kWas && over->Status == 7;
  return over && laidOver(over->Type, fresh->Type) && laidOver(over->Detail, fresh->Detail) &&
         (over->Status == fresh->Status || (over->Status == 7 && fresh->Status == 0));
}

Problem wasProblem() { return Problem{std::string(kWas), std::string(kWas), 7}; }

bool laidOver(const directory& over, const directory& fresh) {
  return laidOver(over.NewNonce, fresh.NewNonce) && laidOver(over.NewAccount, fresh.NewAccount) &&
         laidOver(over.NewOrder, fresh.NewOrder);
}

bool laidOver(const order& over, const order& fresh) {
  bool listKept = over.Authorizations == std::vector<std::string>{std::string(kWas)} &&
                  fresh.Authorizations.empty();
  return laidOver(over.Status, fresh.Status) && laidOver(over.Finalize, fresh.Finalize) &&
         laidOver(over.Certificate, fresh.Certificate) &&
         (over.Authorizations == fresh.Authorizations || listKept) &&
         laidOver(over.Error, fresh.Error);
}

bool laidOver(const authz& over, const authz& fresh) {
  bool listKept =
      over.Challenges.size() == 1 && over.Challenges[0].Type == kWas && fresh.Challenges.empty();
  return laidOver(over.Status, fresh.Status) && laidOver(over.Identifier, fresh.Identifier) &&
         (same(over.Challenges, fresh.Challenges) || listKept);
}

// Reads doc onto a fresh record and onto one that held something, then
// reads the fresh record's own JSON form.
template <typename T, typename Decode>
void checkReader(const Json& doc, T held, Decode decode, const char* what) {
  T fresh;
  auto ok = decode(doc, fresh);
  auto overOk = decode(doc, held);
  NODRA_EXPECT(ok.has_value() == overOk.has_value(), what);
  if (!ok) return;
  NODRA_EXPECT(laidOver(held, fresh), fmt::format("{}: {}", what, writeJSON(toJson(held))));
  T back;
  auto again = decode(toJson(fresh), back);
  NODRA_EXPECT(again && same(back, fresh), fmt::format("{}: {}", what, writeJSON(toJson(fresh))));
}

void checkProblem(const Json& doc) {
  Problem p;
  if (!doc.is_object() || !decodeProblem(doc, p)) return;
  std::string_view type = p.Type;
  if (type.starts_with("urn:ietf:params:acme:error:")) type.remove_prefix(27);
  std::string text = p.text();
  NODRA_EXPECT(text.starts_with(type) && text.ends_with(p.Detail), text);
  Error e = p.error();
  NODRA_EXPECT(e.message() == text, e.message());
  NODRA_EXPECT(p.Type.empty() || e.isKind(p.Type), p.Type);
  Problem back;
  NODRA_EXPECT(decodeProblem(toJson(p), back) && same(back, p), writeJSON(toJson(p)));
}

void checkPemType(std::string_view text) {
  std::string type = firstPemType(text);
  if (type.empty()) return;
  size_t begin = text.find("-----BEGIN ");
  NODRA_EXPECT(text.substr(begin + 11).starts_with(type + "-----"), type);
  NODRA_EXPECT(type.find('\n') == std::string::npos && type.find("-----") == std::string::npos,
               type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkPemType(text);
  auto doc = parseJSON(text);
  if (!doc) return 0;

  checkReader(*doc, directory{std::string(kWas), std::string(kWas), std::string(kWas)},
              decodeDirectory, "directory");
  checkReader(*doc,
              order{std::string(kWas),
                    {std::string(kWas)},
                    std::string(kWas),
                    std::string(kWas),
                    wasProblem()},
              decodeOrder, "order");
  checkReader(*doc,
              authz{std::string(kWas),
                    std::string(kWas),
                    {challenge{std::string(kWas), "", "", "", std::nullopt}}},
              decodeAuthz, "authorization");
  checkProblem(*doc);
  return 0;
}
