// A small client for the Cloudflare DNS API v4, one value per API token. It
// finds a name's zone, makes and takes away the TXT record of a DNS-01
// challenge (and waits until public resolvers serve it), and makes A/AAAA
// records point names at the relay, or at one relay of a set. Nothing here
// retries: callers decide.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/http.h"
#include "util/json.h"

namespace nodra {

// The API base used when Cloudflare::API is empty.
inline constexpr std::string_view kCloudflareAPI = "https://api.cloudflare.com/client/v4";

struct CloudflareZone {
  std::string id;
  std::string name;
};

class Cloudflare {
 public:
  using Transport = std::function<Result<HttpResponse>(const Context&, const HttpRequest&)>;
  using VisibleFn =
      std::function<Result<>(const Context&, const std::string& name, const std::string& value)>;

  std::string Token;  // sent as a bearer token; never logged or put in an error
  std::string API;    // base URL; empty means kCloudflareAPI
  Transport HTTP;     // empty: httpDo with a 30-second overall time-out
  VisibleFn Visible;  // empty: resolversAnswer

  // The one way to the API. body (when given) is sent as JSON; with result
  // given, the envelope's "result" is copied into it. Fails with the
  // transport's error unchanged, "Cloudflare answered 404 Not Found" when the
  // body is no envelope, or "Cloudflare: msg1; msg2" when success is false.
  // Only the envelope decides: the HTTP status is never judged.
  Result<> call(const Context& ctx, std::string_view method, std::string_view path,
                const Json* body, Json* result) const;

  // The most specific zone the token sees that name lies in (never the last
  // label alone). Fails with the API's error at once, or "the token sees no
  // zone that NAME is in".
  Result<CloudflareZone> Zone(const Context& ctx, std::string_view name) const;

  // Makes (or finds) the TXT record name=value and waits until it is visible;
  // when it never shows, the record is taken away again.
  Result<> Present(const Context& ctx, const std::string& name, const std::string& value);
  // Takes away the record that Present made or found for name and value;
  // nothing to do (never presented, or cleaned up already) is no error.
  Result<> CleanUp(const Context& ctx, const std::string& name, const std::string& value);

  // Makes the record of that type point name at content (sent in canonical
  // form). A record with the same address is
  // kept ("...is proxied by Cloudflare..." when it is proxied); a record of the
  // type with other content fails with "... already has an A record, ...",
  // and is never overwritten.
  Result<> SetAddress(const Context& ctx, std::string_view name, std::string_view type,
                      std::string_view content) const;
  // Points name at content for a set of relays whose addresses are ours
  // (content may be one of them or not): a record of the type at content
  // stays; otherwise the first record holding one of ours is changed to
  // content in place, so the name never stops resolving, or, with none, a
  // record is made as SetAddress makes it. Every other record holding one of
  // ours is deleted after that. A record holding any other address fails
  // with SetAddress's "... already has an A record, ..." and nothing is
  // changed; so does a proxied record that would be kept.
  Result<> MoveAddress(const Context& ctx, std::string_view name, std::string_view type,
                       std::string_view content, const std::vector<std::string>& ours) const;
  // Adds a record of the type at content beside those holding one of ours,
  // which stay: the relay's own name resolves to every member of a set. A
  // record at content stays as SetAddress keeps it; one holding any other
  // address fails as SetAddress fails, and nothing is changed.
  Result<> AddAddress(const Context& ctx, std::string_view name, std::string_view type,
                      std::string_view content, const std::vector<std::string>& ours) const;
  // Deletes every record of that type and name whose content is one of the
  // addresses contents, compared in canonical form; others stay. Nothing to
  // delete is no error; the first delete that fails ends it.
  Result<> RemoveAddresses(const Context& ctx, std::string_view name, std::string_view type,
                           const std::vector<std::string>& contents) const;
  // RemoveAddresses of the one address content.
  Result<> RemoveAddress(const Context& ctx, std::string_view name, std::string_view type,
                         std::string_view content) const;

 private:
  // "record-name value" -> "zone-id/record-id" of the records Present made or
  // found. One order at a time uses a client, so there is no lock.
  std::optional<std::map<std::string, std::string>> ids_;
};

// Waits (up to 180 seconds, or until ctx ends) until the TXT record name
// carries value at Cloudflare's resolver 1.1.1.1:53 and then at Google's
// 8.8.8.8:53, asking every 5 seconds. NODRA_RESOLVERS (comma-separated
// host:port) replaces the two servers, asked in its order; one entry is asked
// for both steps. Fails with "the record did not show in Cloudflare's and
// Google's resolvers in three minutes", or with a message naming a bad
// NODRA_RESOLVERS entry.
Result<> resolversAnswer(const Context& ctx, const std::string& name, const std::string& value);

}  // namespace nodra
