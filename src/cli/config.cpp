#include "cli/config.h"

#include <fmt/format.h>

#include "identity/identity.h"
#include "util/address.h"

namespace nodra {
Result<Config> readConfig(const std::string& path) {
  auto conf = Conf::Load(path);
  if (!conf) return fail(conf.error());
  Config c;
  c.Name = conf->Str("name", "");
  c.Address = conf->Str("address", "");
  c.Address6 = conf->Str("address6", "");
  c.Email = conf->Str("email", "");
  c.TokenFile = conf->Str("cloudflare_token_file", kDefaultTokenFile);
  c.StateDir = conf->Str("state_dir", kDefaultStateDir);
  c.Listen = conf->Str("listen", kDefaultListen);
  c.Directory = conf->Str("acme_directory", kDefaultDirectory);
  c.CloudflareAPI = conf->Str("cloudflare_api", "");
  c.Name = CleanName(c.Name);
  if (!ValidName(c.Name)) {
    return fail(fmt::format("{}: name is the relay's own name, like relay.example.com", path));
  }
  // Records are written, and the provider's compared, in canonical form.
  auto address = canonicalIPv4(c.Address);
  if (!address) {
    return fail(fmt::format("{}: address is this machine's public IPv4 address", path));
  }
  c.Address = *address;
  if (!c.Address6.empty()) {
    auto address6 = canonicalIPv6(c.Address6);
    if (!address6) return fail(fmt::format("{}: address6 is not an IPv6 address", path));
    c.Address6 = *address6;
  }
  return c;
}

}  // namespace nodra
