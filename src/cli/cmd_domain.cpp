// domain add|list|remove: Cloudflare tokens of a domain's own. A token is
// tried against the API before it is kept, and never shown.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/prompt.h"
#include "dns/cloudflare.h"
#include "identity/identity.h"

namespace nodra {
namespace {

using namespace std::chrono_literals;

// Cleans the name, asks for the token without echo, and proves the token by looking up the
// domain's zone under its own 60-second limit. Only a token that passes is stored, so a failed
// lookup leaves the store untouched.
Result<> domainAdd(Env& env, const Store& store, const std::string& word) {
  std::string domain = CleanName(word);
  if (!ValidName(domain)) return fail("which domain? nodra-relay domain add example.org");
  std::string token =
      line(env.out, env.in,
           fmt::format("A Cloudflare token for {}, with Zone: Read and DNS: Edit on it: ", domain),
           /*secret=*/true);
  if (token.empty()) return fail("no token was given; nothing was kept");

  Cloudflare cf;
  cf.Token = token;
  cf.API = env.conf.CloudflareAPI;
  auto zone = cf.Zone(Context().withTimeout(60s), domain);
  if (!zone) {
    return fail(Error::wrap(
        fmt::format("that token does not do for {}, so it was not kept: ", domain), zone.error()));
  }
  // Stored only after the zone lookup succeeded.
  if (auto r = store.AddDomain(domain, token); !r) return r;
  env.out.print("\nThe relay makes the records of names in {} with this token now.\n", domain);
  return {};
}

// Lists the domains that have a token of their own; the tokens themselves are never printed.
Result<> domainList(Env& env, const Store& store) {
  auto domains = store.Domains();
  if (!domains) return fail(domains.error());
  if (domains->empty()) {
    env.out.write(
        "No domain has a token of its own; every name's record is made with the token in "
        "relay.conf.\n");
    return {};
  }
  for (const std::string& d : *domains) env.out.print("{}\n", d);
  return {};
}

// The word is passed to the store as given; only the message shows it cleaned with CleanName.
Result<> domainRemove(Env& env, const Store& store, const std::string& word) {
  if (word.empty()) return fail("which domain? nodra-relay domain remove example.org");
  if (auto r = store.RemoveDomain(word); !r) return r;
  // Records made with the forgotten token stay; later ones use the default token.
  env.out.print(
      "The token for {} is forgotten; its names' records are made with the token in relay.conf "
      "now.\n",
      CleanName(word));
  return {};
}

}  // namespace

// Missing words become empty strings. A bare "domain add" therefore reaches domainAdd's "which
// domain?" check, and a bare "domain" reaches the usage message.
Result<> domainCmd(Env& env, std::span<const std::string> words) {
  std::string sub = words.size() > 0 ? words[0] : std::string();
  std::string domain = words.size() > 1 ? words[1] : std::string();
  const Store& store = env.store;
  if (sub == "add") return domainAdd(env, store, domain);
  if (sub == "list") return domainList(env, store);
  if (sub == "remove") return domainRemove(env, store, domain);
  return fail("nodra-relay domain add DOMAIN, domain list, or domain remove DOMAIN");
}

}  // namespace nodra
