// The DNS API client acts on what Cloudflare answers, and some of its
// actions change real DNS. Here the client runs against a scripted API:
// each request takes the next answer from the input, either raw bytes (any
// status, any body) or a well-formed envelope whose records the oracle
// knows. Whatever the answers, the client must keep its promises:
// - a zone is looked for from the most specific name down, never the last
//   label alone, and the first zone listed is the one taken;
// - SetAddress never changes or deletes a record, and makes one only when
//   the name has none of that type;
// - RemoveAddress deletes only records whose content is exactly the given one;
// - CleanUp deletes exactly the record Present made or found, once;
// - no message carries the token.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "dns/cloudflare.h"

namespace {

using namespace nodra;

// Never dialled: every request goes to the script.
constexpr std::string_view kAPI = "http://127.0.0.1:9/client/v4";
constexpr std::string_view kToken = "fuzz-token-7c1d0e";

// The input, read from the front: bytes, and texts of a two-byte length.
class Input {
 public:
  explicit Input(std::string_view in) : in_(in) {}
  uint8_t byte() {
    if (in_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return b;
  }
  template <typename T, size_t N>
  const T& pick(const T (&table)[N]) {
    return table[byte() % N];
  }
  std::string text() {
    size_t high = byte();
    size_t n = high << 8 | byte();
    std::string s(in_.substr(0, n));
    in_.remove_prefix(s.size());
    return s;
  }

 private:
  std::string_view in_;
};

struct Record {
  std::string id, name, content;
  bool proxied = false;
};

struct Exchange {
  std::string method, path, body;
  bool known = false;           // a well-formed envelope that said success
  std::vector<Record> records;  // what it listed, or the one record it gave
  std::string answered;         // the raw body, or the envelope as sent
};

constexpr const char* kNames[] = {
    "relay.example.com", "www.relay.example.com.", "a.b.c.example.org", "localhost", "x.y",
};
constexpr const char* kTypes[] = {"A", "AAAA", "TXT"};
constexpr const char* kContents[] = {"192.0.2.1", "2001:db8::1", "v4lue", "\"v4lue\""};
constexpr const char* kMessages[] = {"Authentication error", "Invalid request headers", ""};
constexpr int kStatuses[] = {200, 400, 403, 404, 429, 500, 503, 299};

// The input after the run's choices: per request, a byte for the status,
// then a byte for the kind of answer: 7 is no answer at all, 5 and 6 a raw
// body (a text), others an envelope: a byte of flags (bit 0: success false,
// bits 1-2: how many errors, bits 3-4: how many records a list holds), then
// a byte per error message and per record.
class ScriptedAPI {
 public:
  ScriptedAPI(Input& in, std::string_view content) : in_(in), content_(content) {}

  std::vector<Exchange> log;

  Result<HttpResponse> operator()(const Context&, const HttpRequest& req) {
    NODRA_EXPECT(req.url.starts_with(kAPI), req.url);
    bool bearer = false;
    for (const auto& [name, value] : req.headers) {
      bearer = bearer || (name == "Authorization" && value == fmt::format("Bearer {}", kToken));
    }
    NODRA_EXPECT(bearer, req.url);
    Exchange ex{req.method, req.url.substr(kAPI.size()), req.body};
    HttpResponse resp;
    resp.status = in_.pick(kStatuses);
    uint8_t kind = in_.byte() % 8;
    if (kind == 7) {
      log.push_back(std::move(ex));
      return fail("the line went down");
    }
    if (kind >= 5) {
      resp.body = in_.text();
    } else {
      resp.body = envelope(ex);
    }
    ex.answered = resp.body;
    log.push_back(std::move(ex));
    return resp;
  }

 private:
  // A record for the answer: the asked name or another, and content that
  // is the one asked for, it quoted, or other.
  Record record(const Exchange& ex) {
    uint8_t b = in_.byte();
    Record r{fmt::format("rec{}", ++made_)};
    size_t at = ex.path.find("name=");
    std::string asked = at == std::string::npos ? "" : ex.path.substr(at + 5);
    r.name = (b & 1) ? std::string("other.example.com") : asked;
    switch (b >> 1 & 3) {
      case 0:
        r.content = content_;
        break;
      case 1:
        r.content = fmt::format("\"{}\"", content_);
        break;
      case 2:
        r.content = "192.0.2.99";
        break;
      default:
        r.content = "";
    }
    r.proxied = b & 8;
    return r;
  }

  std::string envelope(Exchange& ex) {
    uint8_t flags = in_.byte();
    bool success = !(flags & 1);
    Json errors = Json::array();
    for (int i = 0; i < (flags >> 1 & 3); i++) {
      errors.push_back({{"code", 1000 + i}, {"message", in_.pick(kMessages)}});
    }
    Json j = {{"success", success}, {"errors", errors}, {"messages", Json::array()}};
    size_t count = flags >> 3 & 3;
    if (ex.method == "GET") {
      Json list = Json::array();
      for (size_t i = 0; i < count; i++) ex.records.push_back(record(ex));
      for (const Record& r : ex.records) {
        list.push_back(
            {{"id", r.id}, {"name", r.name}, {"content", r.content}, {"proxied", r.proxied}});
      }
      j["result"] = std::move(list);
    } else {
      Record r{fmt::format("rec{}", ++made_)};
      ex.records.push_back(r);
      j["result"] = {{"id", r.id}};
    }
    ex.known = success;
    if (!success) ex.records.clear();
    return writeJSON(j);
  }

  Input& in_;
  std::string content_;
  int made_ = 0;
};

std::string show(const std::vector<Exchange>& log) {
  std::string s;
  for (const Exchange& ex : log) {
    s += fmt::format("{} {} {}\n  -> {}\n", ex.method, ex.path, ex.body, ex.answered);
  }
  return s;
}

// The names a zone is looked for under, most specific first.
std::vector<std::string> zoneCandidates(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::vector<std::string> out;
  for (; name.find('.') != std::string_view::npos; name.remove_prefix(name.find('.') + 1)) {
    out.emplace_back(name);
  }
  return out;
}

struct Lookups {
  size_t count = 0;
  std::optional<std::string> zone;  // the zone's id, when the answers tell
};

// Checks the zone lookups at the start of the log.
Lookups checkZoneLookups(const std::vector<Exchange>& log, std::string_view name,
                         const Result<CloudflareZone>* outcome = nullptr) {
  auto candidates = zoneCandidates(name);
  Lookups l;
  while (l.count < log.size() && log[l.count].path.starts_with("/zones?")) {
    NODRA_EXPECT(l.count < candidates.size() && log[l.count].method == "GET" &&
                     log[l.count].path == "/zones?name=" + candidates[l.count],
                 show(log));
    l.count++;
  }
  if (l.count == 0) return l;
  const Exchange& last = log[l.count - 1];
  if (last.known && !last.records.empty()) l.zone = last.records[0].id;
  if (outcome == nullptr) return l;
  if (*outcome && last.known) {
    NODRA_EXPECT(l.zone && (*outcome)->id == *l.zone && (*outcome)->name == last.records[0].name,
                 show(log));
  }
  if (!*outcome && outcome->error().message().starts_with("the token sees no zone")) {
    NODRA_EXPECT(l.count == candidates.size(), show(log));
  }
  return l;
}

void checkNoToken(const Result<>& r, const std::vector<Exchange>& log) {
  if (r || r.error().message().find(kToken) == std::string::npos) return;
  for (const Exchange& ex : log) {
    if (ex.answered.find(kToken) != std::string::npos) return;
  }
  NODRA_EXPECT(false, r.error().message());
}

size_t count(const std::vector<Exchange>& log, std::string_view method) {
  size_t n = 0;
  for (const Exchange& ex : log) n += ex.method == method;
  return n;
}

// The record list answer after the zone lookups, when it was well formed
// and the zone is known; its request must be the list of type and name.
const Exchange* listing(const std::vector<Exchange>& log, const Lookups& l, std::string_view type,
                        std::string_view name) {
  if (l.count >= log.size() || !l.zone) return nullptr;
  const Exchange& ex = log[l.count];
  NODRA_EXPECT(ex.method == "GET" && ex.path == fmt::format("/zones/{}/dns_records?type={}&name={}",
                                                            *l.zone, type, name),
               show(log));
  return ex.known ? &ex : nullptr;
}

std::string_view unquoted(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// What one run asks of the client.
struct Ask {
  std::string name, type, content;
};

void setAddress(Cloudflare& cf, const std::vector<Exchange>& log, const Ask& a) {
  auto r = cf.SetAddress(Context(), a.name, a.type, a.content);
  checkNoToken(r, log);
  Lookups l = checkZoneLookups(log, a.name);
  NODRA_EXPECT(count(log, "GET") == log.size() - count(log, "POST") && count(log, "POST") <= 1,
               show(log));
  if (count(log, "POST") == 1) {
    Json want = {{"comment", "nodra-relay"}, {"content", a.content}, {"name", a.name},
                 {"proxied", false},         {"ttl", 300},           {"type", a.type}};
    NODRA_EXPECT(log.back().method == "POST" && log.back().body == writeJSON(want), show(log));
    if (l.zone)
      NODRA_EXPECT(log.back().path == fmt::format("/zones/{}/dns_records", *l.zone), show(log));
  }
  if (const Exchange* list = listing(log, l, a.type, a.name)) {
    if (!list->records.empty()) NODRA_EXPECT(count(log, "POST") == 0, show(log));
  }
}

void removeAddress(Cloudflare& cf, const std::vector<Exchange>& log, const Ask& a) {
  auto r = cf.RemoveAddress(Context(), a.name, a.type, a.content);
  checkNoToken(r, log);
  Lookups l = checkZoneLookups(log, a.name);
  NODRA_EXPECT(count(log, "GET") + count(log, "DELETE") == log.size(), show(log));
  const Exchange* list = listing(log, l, a.type, a.name);
  if (list == nullptr) return;
  std::vector<std::string> matching;
  for (const Record& rec : list->records) {
    if (rec.content == a.content) matching.push_back(rec.id);
  }
  size_t deleted = 0;
  for (size_t i = l.count + 1; i < log.size(); i++, deleted++) {
    NODRA_EXPECT(
        deleted < matching.size() &&
            log[i].path == fmt::format("/zones/{}/dns_records/{}", *l.zone, matching[deleted]),
        show(log));
  }
  if (r) NODRA_EXPECT(deleted == matching.size(), show(log));
}

void presentAndCleanUp(Cloudflare& cf, const std::vector<Exchange>& log, const Ask& a,
                       bool visible) {
  cf.Visible = [visible](const Context&, const std::string&, const std::string&) -> Result<> {
    if (visible) return {};
    return fail("the record did not show");
  };
  const std::string& value = a.content;
  auto presented = cf.Present(Context(), a.name, value);
  checkNoToken(presented, log);
  Lookups l = checkZoneLookups(log, std::string_view(a.name).substr(16));
  NODRA_EXPECT(count(log, "POST") <= 1, show(log));

  // The record Present made or found, when the answers tell.
  std::optional<std::string> record;
  if (const Exchange* list = listing(log, l, "TXT", a.name)) {
    for (const Record& rec : list->records) {
      if (unquoted(rec.content) == value) record = rec.id;  // the last one counts
    }
    if (record) NODRA_EXPECT(count(log, "POST") == 0, show(log));
    size_t post = l.count + 1;
    if (!record && post < log.size() && log[post].method == "POST" && log[post].known) {
      record = log[post].records.at(0).id;
    }
  }
  std::string deletion = record ? fmt::format("/zones/{}/dns_records/{}", *l.zone, *record) : "";

  // A record that never showed is taken away at once.
  NODRA_EXPECT(count(log, "DELETE") <= (presented ? 0u : 1u), show(log));
  if (count(log, "DELETE") == 1 && record) NODRA_EXPECT(log.back().path == deletion, show(log));

  // Whatever Present left behind goes with the next CleanUp, and only then.
  for (size_t round : {1, 2}) {
    size_t before = log.size();
    (void)cf.CleanUp(Context(), a.name, value);
    size_t sent = log.size() - before;
    NODRA_EXPECT(sent == (round == 1 && presented ? 1u : 0u), show(log));
    if (sent == 1) {
      NODRA_EXPECT(log.back().method == "DELETE", show(log));
      if (record) NODRA_EXPECT(log.back().path == deletion, show(log));
    }
  }
}

void zone(Cloudflare& cf, const std::vector<Exchange>& log, const Ask& a) {
  auto r = cf.Zone(Context(), a.name);
  checkNoToken(r ? Result<>() : Result<>(fail(r.error())), log);
  NODRA_EXPECT(checkZoneLookups(log, a.name, &r).count == log.size(), show(log));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A byte each for the operation, the name, the type, the content and
  // whether a TXT record shows; the answers follow.
  Input in(std::string_view(reinterpret_cast<const char*>(data), size));
  uint8_t op = in.byte() % 4;
  Ask a{in.pick(kNames), in.pick(kTypes), in.pick(kContents)};
  bool visible = in.byte() & 1;
  if (op == 3) a.name = fmt::format("_acme-challenge.{}", a.name);

  ScriptedAPI api(in, a.content);
  Cloudflare cf;
  cf.Token = kToken;
  cf.API = kAPI;
  cf.HTTP = [&api](const Context& ctx, const HttpRequest& req) { return api(ctx, req); };
  switch (op) {
    case 0:
      zone(cf, api.log, a);
      break;
    case 1:
      setAddress(cf, api.log, a);
      break;
    case 2:
      removeAddress(cf, api.log, a);
      break;
    default:
      presentAndCleanUp(cf, api.log, a, visible);
  }
  return 0;
}
