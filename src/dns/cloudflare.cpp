/*
 * Wraps the Cloudflare DNS API for address records and ACME TXT challenges. Every request goes
 * through call, which builds the URL, sends the bearer token, counts the outcome and unwraps the
 * answer's envelope with readAnswer. Zone finds a name's zone by trying ever shorter suffixes, and
 * addressRecords pairs that zone with the name's records of one type. SetAddress, MoveAddress,
 * AddAddress and RemoveAddresses judge those records before writing. Present and CleanUp share
 * ids_, which maps "NAME VALUE" to "ZONEID/RECORDID", so a challenge record made or found by
 * Present can later be deleted by CleanUp on the same object.
 */
#include "dns/cloudflare.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "util/address.h"
#include "util/counters.h"

namespace nodra {
namespace {

// Percent-encodes s for a query value. When libcurl returns null, the result is an empty string,
// not an error.
std::string queryEscape(std::string_view s) {
  // The handle argument is unused by libcurl since 7.82.
  char* esc = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (esc == nullptr) return std::string();
  std::string out(esc);
  curl_free(esc);
  return out;
}

// A record of the answers: the fields each operation needs, all optional.
struct Item {
  std::string id, name, content;
  bool proxied = false;
};

// A JSON null decodes to an empty Item, so an empty result is not an error. Otherwise, the first
// field read that fails makes the whole item fail.
Result<Item> decodeItem(const Json& v) {
  Item item;
  if (v.is_null()) return item;
  if (auto r = expectObject(v, "the result"); !r) return fail(r.error());
  // Pairs each JSON key with the member it fills, so the three string reads share one error path.
  for (auto [key, out] :
       {std::pair{"id", &item.id}, {"name", &item.name}, {"content", &item.content}}) {
    if (auto r = readString(v, key, *out); !r) return fail(r.error());
  }
  if (auto r = readBool(v, "proxied", item.proxied); !r) return fail(r.error());
  return item;
}

// A null gives an empty list and a non-array fails. One bad entry fails the whole list, so callers
// never act on part of it.
Result<std::vector<Item>> decodeList(const Json& v) {
  std::vector<Item> items;
  if (v.is_null()) return items;
  if (!v.is_array()) return fail("json: the result is not a list");
  for (const Json& entry : v) {
    auto item = decodeItem(entry);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

std::string recordsPath(std::string_view zoneID) {
  return fmt::format("/zones/{}/dns_records", zoneID);
}

// Filters on the server by type and exact name. Both are escaped, so characters such as & or =
// stay inside their values.
Result<std::vector<Item>> listRecords(const Cloudflare& cf, const Context& ctx,
                                      std::string_view zoneID, std::string_view type,
                                      std::string_view name) {
  Json result;
  std::string path =
      fmt::format("{}?type={}&name={}", recordsPath(zoneID), queryEscape(type), queryEscape(name));
  if (auto r = cf.call(ctx, "GET", path, nullptr, &result); !r) return fail(r.error());
  return decodeList(result);
}

std::string recordPath(std::string_view zoneID, std::string_view recordID) {
  return fmt::format("{}/{}", recordsPath(zoneID), recordID);
}

// A name's records of one type, and the zone they are in.
struct AddressRecords {
  std::string zoneID;
  std::vector<Item> items;
};

// Two steps, the zone lookup (one request per tried suffix) and the listing. A failure of either
// is passed on as it is, and nothing is written.
Result<AddressRecords> addressRecords(const Cloudflare& cf, const Context& ctx,
                                      std::string_view name, std::string_view type) {
  auto zone = cf.Zone(ctx, name);
  if (!zone) return fail(zone.error());
  auto items = listRecords(cf, ctx, zone->id, type, name);
  if (!items) return fail(items.error());
  return AddressRecords{std::move(zone->id), std::move(*items)};
}

// An empty addresses list never matches, so a record then counts as foreign to the set.
bool holdsOneOf(std::string_view type, const Item& rec, const std::vector<std::string>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const std::string& a) { return sameAddress(type, rec.content, a); });
}

// A proxied record gives clients Cloudflare's own addresses, and their TLS
// ends there instead of passing through the relay: no use to keep it.
Result<> keepable(std::string_view name, std::string_view type, const Item& rec) {
  // Only the proxied flag decides; the record's TTL and comment are not looked at.
  if (!rec.proxied) return {};
  return fail(
      fmt::format("{}'s {} record is proxied by Cloudflare (the orange cloud); set it to DNS only",
                  name, type));
}

// Someone else's record is never overwritten: the name may be theirs.
Result<> alreadyHas(std::string_view name, std::string_view type, const Item& rec) {
  return fail(fmt::format("{} already has an {} record, {}; take it away at Cloudflare first", name,
                          type, rec.content));
}

Result<> makeAddress(const Cloudflare& cf, const Context& ctx, std::string_view zoneID,
                     std::string_view name, std::string_view type, std::string_view content) {
  // New records are DNS only, with a 300-second TTL and the comment nodra-relay. The content is
  // written in canonicalAddress form, the same form MoveAddress uses when it patches.
  Json body = {{"comment", "nodra-relay"},
               {"content", canonicalAddress(type, content)},
               {"name", name},
               {"proxied", false},
               {"ttl", 300},
               {"type", type}};
  return cf.call(ctx, "POST", recordsPath(zoneID), &body, nullptr);
}

// Strips every leading and trailing double quote, so a TXT content read back as "abc" compares
// equal to abc.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The API's envelope around every answer: its result into result (when
// wanted) on success, else its messages as the error.
Result<> readAnswer(const HttpResponse& resp, Json* result) {
  // Used whenever the body is not the expected envelope: not JSON, not an object, an unreadable
  // success or errors field, or an error without a string message. The failure then names only the
  // HTTP status.
  auto answered = [&] { return fail(fmt::format("Cloudflare answered {}", resp.statusText())); };
  auto envelope = parseJSON(resp.body);
  if (!envelope || !envelope->is_object()) return answered();
  bool success = false;
  if (!readBool(*envelope, "success", success)) return answered();
  std::vector<std::string> messages;
  auto errors = readArray(*envelope, "errors");
  if (!errors) return answered();
  if (*errors != nullptr) {
    for (const Json& e : **errors) {
      std::string message;
      if (!e.is_object() || !readString(e, "message", message)) return answered();
      messages.push_back(std::move(message));
    }
  }

  // The success flag alone decides. On success, any error messages are dropped, and a missing
  // result becomes JSON null, which decodeItem and decodeList read as empty.
  if (success) {
    if (result != nullptr) {
      const Json* r = member(*envelope, "result");
      *result = r != nullptr ? *r : Json(nullptr);
    }
    return {};
  }
  // A refusal with no messages still gets a cause: the HTTP status text.
  if (messages.empty()) messages.push_back(resp.statusText());
  return fail(fmt::format("Cloudflare: {}", fmt::join(messages, "; ")));
}

}  // namespace

Result<> Cloudflare::call(const Context& ctx, std::string_view method, std::string_view path,
                          const Json* body, Json* result) const {
  HttpRequest req;
  req.method = std::string(method);
  // An empty API means kCloudflareAPI. The path is appended as given, so it must start with a
  // slash and carry its own query.
  req.url = fmt::format("{}{}", API.empty() ? kCloudflareAPI : std::string_view(API), path);
  req.headers = {{"Authorization", "Bearer " + Token}, {"Content-Type", "application/json"}};
  if (body != nullptr) req.body = writeJSON(*body);

  // HTTP, when set, replaces httpDo. A transport failure counts as DnsApiFailed; an answered
  // request counts as DnsApiOK or DnsApiRefused, according to readAnswer's verdict.
  auto resp = HTTP ? HTTP(ctx, req) : httpDo(ctx, req);
  if (!resp) {
    counters::add(counters::Counter::DnsApiFailed);
    return fail(resp.error());
  }
  auto outcome = readAnswer(*resp, result);
  counters::add(outcome ? counters::Counter::DnsApiOK : counters::Counter::DnsApiRefused);
  return outcome;
}

Result<CloudflareZone> Cloudflare::Zone(const Context& ctx, std::string_view name) const {
  // Drops one trailing dot, then splits the name into labels. For a.b.example.com the tries are
  // a.b.example.com, b.example.com and example.com, never the single label com. An error on any
  // try stops the search.
  std::string_view n = name;
  if (n.ends_with('.')) n.remove_suffix(1);
  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    size_t dot = n.find('.', start);
    // With npos as the count, substr takes the rest of the name as the last label.
    labels.push_back(n.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < labels.size(); i++) {
    std::string candidate = fmt::format("{}", fmt::join(labels.begin() + i, labels.end(), "."));
    Json result;
    if (auto r = call(ctx, "GET", "/zones?name=" + queryEscape(candidate), nullptr, &result); !r) {
      return fail(r.error());
    }
    auto zones = decodeList(result);
    if (!zones) return fail(zones.error());
    // The first zone listed for the first matching suffix wins, so the longest matching suffix is
    // chosen.
    if (!zones->empty()) return CloudflareZone{zones->front().id, zones->front().name};
  }
  return fail(fmt::format("the token sees no zone that {} is in", name));
}

Result<> Cloudflare::Present(const Context& ctx, const std::string& name,
                             const std::string& value) {
  // The zone is searched from the name without the 16-character _acme-challenge. prefix, while the
  // TXT record itself keeps the full name.
  std::string_view search = name;
  if (search.starts_with("_acme-challenge.")) search.remove_prefix(16);
  auto zone = Zone(ctx, search);
  if (!zone) return fail(zone.error());
  auto records = listRecords(*this, ctx, zone->id, "TXT", name);
  if (!records) return fail(records.error());

  std::optional<std::string> recordID;
  for (const Item& rec : *records) {
    // A record already holding value is reused rather than duplicated; quotes around its content
    // are ignored.
    if (trimQuotes(rec.content) == value) recordID = rec.id;  // the last match wins
  }
  if (!recordID) {
    // Challenge records get a 60-second TTL and, unlike address records, carry no comment and no
    // proxied field.
    Json body = {{"content", value}, {"name", name}, {"ttl", 60}, {"type", "TXT"}};
    Json result;
    if (auto r = call(ctx, "POST", recordsPath(zone->id), &body, &result); !r) {
      return fail(r.error());
    }
    auto made = decodeItem(result);
    if (!made) return fail(made.error());
    recordID = made->id;
  }
  // Remembered before the visibility check, so CleanUp can delete the record even when the check
  // fails. A reused record is remembered too, and CleanUp will delete it. Keying on name and value
  // lets one name hold several values at once.
  if (!ids_) ids_.emplace();
  (*ids_)[name + " " + value] = zone->id + "/" + *recordID;

  // Visible, when set, replaces resolversAnswer; Present succeeds only once the record is seen.
  auto visible = Visible ? Visible(ctx, name, value) : resolversAnswer(ctx, name, value);
  if (visible) return {};
  // The caller's context may be over already; the record must go all the same.
  (void)CleanUp(Context(), name, value);
  return fail(visible.error());
}

Result<> Cloudflare::CleanUp(const Context& ctx, const std::string& name,
                             const std::string& value) {
  // An unknown pair succeeds without a request. The entry is erased before the DELETE, so a second
  // call, or a retry after a failed DELETE, does nothing.
  if (!ids_) return {};
  auto it = ids_->find(name + " " + value);
  if (it == ids_->end()) return {};
  std::string entry = std::move(it->second);
  ids_->erase(it);
  // The entry is split at its first slash into the zone and record IDs, as Present joined them.
  size_t slash = entry.find('/');
  std::string zoneID = entry.substr(0, slash);
  std::string recordID = slash == std::string::npos ? std::string() : entry.substr(slash + 1);
  return call(ctx, "DELETE", recordPath(zoneID, recordID), nullptr, nullptr);
}

Result<> Cloudflare::SetAddress(const Context& ctx, std::string_view name, std::string_view type,
                                std::string_view content) const {
  auto found = addressRecords(*this, ctx, name, type);
  if (!found) return fail(found.error());
  for (const Item& rec : found->items) {
    if (sameAddress(type, rec.content, content)) return keepable(name, type, rec);
  }
  if (!found->items.empty()) return alreadyHas(name, type, found->items.front());
  return makeAddress(*this, ctx, found->zoneID, name, type, content);
}

Result<> Cloudflare::MoveAddress(const Context& ctx, std::string_view name, std::string_view type,
                                 std::string_view content,
                                 const std::vector<std::string>& ours) const {
  auto found = addressRecords(*this, ctx, name, type);
  if (!found) return fail(found.error());
  const std::vector<Item>& items = found->items;
  auto atContent = [&](const Item& rec) { return sameAddress(type, rec.content, content); };
  auto isOurs = [&](const Item& rec) { return holdsOneOf(type, rec, ours); };

  auto keep = std::find_if(items.begin(), items.end(), atContent);
  bool change = keep == items.end();
  if (change) keep = std::find_if(items.begin(), items.end(), isOurs);
  // Everything is judged before the first write, so a refusal leaves the
  // name as it was.
  if (keep != items.end()) {
    if (auto r = keepable(name, type, *keep); !r) return r;
  }
  for (const Item& rec : items) {
    if (!atContent(rec) && !isOurs(rec)) return alreadyHas(name, type, rec);
  }
  // The name has no records of this type, so there is nothing to move and a new record is made.
  if (keep == items.end()) return makeAddress(*this, ctx, found->zoneID, name, type, content);

  // Changed in place before the others go: resolvers always find a record.
  if (change) {
    Json body = {{"content", canonicalAddress(type, content)}};
    if (auto r = call(ctx, "PATCH", recordPath(found->zoneID, keep->id), &body, nullptr); !r) {
      return r;
    }
  }
  // Deletes every other record holding a set address. A failed DELETE returns at once and leaves
  // the rest in place.
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it == keep || !isOurs(*it)) continue;
    if (auto r = call(ctx, "DELETE", recordPath(found->zoneID, it->id), nullptr, nullptr); !r) {
      return r;
    }
  }
  return {};
}

Result<> Cloudflare::AddAddress(const Context& ctx, std::string_view name, std::string_view type,
                                std::string_view content,
                                const std::vector<std::string>& ours) const {
  auto found = addressRecords(*this, ctx, name, type);
  if (!found) return fail(found.error());
  const Item* there = nullptr;
  for (const Item& rec : found->items) {
    if (sameAddress(type, rec.content, content)) {
      there = &rec;
    } else if (!holdsOneOf(type, rec, ours)) {
      return alreadyHas(name, type, rec);
    }
  }
  // A record already at content only needs to be DNS only.
  if (there != nullptr) return keepable(name, type, *there);
  return makeAddress(*this, ctx, found->zoneID, name, type, content);
}

Result<> Cloudflare::RemoveAddresses(const Context& ctx, std::string_view name,
                                     std::string_view type,
                                     const std::vector<std::string>& contents) const {
  // An empty list returns at once, without even the zone lookup.
  if (contents.empty()) return {};
  auto found = addressRecords(*this, ctx, name, type);
  if (!found) return fail(found.error());
  for (const Item& rec : found->items) {
    if (!holdsOneOf(type, rec, contents)) continue;
    // Records are deleted one by one. The first failure returns and leaves the other matches,
    // which a later call lists and deletes again.
    if (auto r = call(ctx, "DELETE", recordPath(found->zoneID, rec.id), nullptr, nullptr); !r) {
      return r;
    }
  }
  return {};
}

Result<> Cloudflare::RemoveAddress(const Context& ctx, std::string_view name, std::string_view type,
                                   std::string_view content) const {
  return RemoveAddresses(ctx, name, type, {std::string(content)});
}

}  // namespace nodra
