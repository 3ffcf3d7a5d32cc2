#include "cli/config.h"

#include <fmt/format.h>

#include "etcd/endpoint.h"
#include "identity/identity.h"
#include "util/address.h"
#include "util/text.h"

namespace nodra {
namespace {

// The settings of a set of relays, read only when "etcd" is set.
Result<> readEtcd(const Conf& conf, const std::string& path, Config& c) {
  std::string list = conf.Str("etcd", "");
  c.EtcdPrefix = conf.Str("etcd_prefix", kDefaultEtcdPrefix);
  c.EtcdCA = conf.Str("etcd_ca", "");
  c.EtcdCert = conf.Str("etcd_cert", "");
  c.EtcdKey = conf.Str("etcd_key", "");
  if (!c.EtcdPrefix.ends_with('/')) c.EtcdPrefix += '/';
  std::string_view rest = list;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = trimSpace(rest.substr(0, comma));
    auto endpoint = etcd::parseEndpoint(item);
    if (!endpoint) {
      return fail(fmt::format(
          "{}: etcd is a comma-separated list of endpoints like https://10.0.0.1:2379", path));
    }
    // etcd holds the set's certificate key: only loopback goes without TLS.
    if (endpoint->scheme == "http" && !endpoint->loopback) {
      return fail(fmt::format("{}: etcd endpoint {} needs https; plain http is for loopback only",
                              path, endpoint->url));
    }
    c.Etcd.push_back(endpoint->url);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (c.EtcdCert.empty() != c.EtcdKey.empty()) {
    return fail(fmt::format("{}: etcd_cert and etcd_key go together", path));
  }
  return {};
}

// "HOST:PORT" with a port from 1 to 65535; the host may be empty (every
// address), and an IPv6 one is in brackets.
bool hasPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.find(':') != std::string_view::npos && !(host.starts_with('[') && host.ends_with(']'))) {
    return false;
  }
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + (ch - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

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
  // Looked up only when present, so that the trace of every other relay.conf
  // stays as it was.
  if (conf->Has("metrics")) c.Metrics = conf->Str("metrics", "");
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
  if (!c.Metrics.empty() && !hasPort(c.Metrics)) {
    return fail(fmt::format(
        "{}: metrics is the address to serve the metrics on, like 127.0.0.1:9464; empty for none",
        path));
  }
  if (conf->Has("etcd")) {
    if (auto r = readEtcd(*conf, path, c); !r) return fail(r.error());
  }
  return c;
}

}  // namespace nodra
