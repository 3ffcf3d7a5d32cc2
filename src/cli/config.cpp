#include "cli/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "identity/identity.h"

namespace nodra {
namespace {

bool dottedQuad(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      i++;
    }
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    i++;
  }
}

bool parseIPv6(std::string_view text, unsigned char out[16]) {
  if (text.empty() || text.size() > 45 || text.find('%') != std::string_view::npos) return false;
  std::string copy(text);
  return inet_pton(AF_INET6, copy.c_str(), out) == 1;
}

bool isMapped(const unsigned char a[16]) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

bool isIPv4Text(std::string_view text) {
  if (dottedQuad(text)) return true;
  unsigned char a[16];
  return parseIPv6(text, a) && isMapped(a);
}

bool isIPv6Text(std::string_view text) {
  unsigned char a[16];
  return parseIPv6(text, a) && !isMapped(a);
}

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
  if (!isIPv4Text(c.Address)) {
    return fail(fmt::format("{}: address is this machine's public IPv4 address", path));
  }
  if (!c.Address6.empty() && !isIPv6Text(c.Address6)) {
    return fail(fmt::format("{}: address6 is not an IPv6 address", path));
  }
  return c;
}

}  // namespace nodra
