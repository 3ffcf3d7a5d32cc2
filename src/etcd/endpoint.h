// Where etcd is reached: the endpoints of relay.conf's "etcd" setting, and
// the addresses their host names are pinned to.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nodra::etcd {

struct Endpoint {
  std::string url;     // "https://host:port", as requests start
  std::string scheme;  // "https" or "http"
  std::string host;    // a name, an IPv4 address, or an IPv6 address without brackets
  int port = 0;
  bool loopback = false;  // 127.0.0.0/8, ::1 or "localhost"
  bool literal = false;   // the host is an address: nothing to resolve
};

// One endpoint, "http[s]://host:port" with an optional "/" after it: the
// scheme in any case, a host name or address ("[...]" around IPv6), a port
// from 1 to 65535, and nothing else. nullopt when it is not that.
std::optional<Endpoint> parseEndpoint(std::string_view text);

// A host name's addresses, as text.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver (getaddrinfo), asked once per name when a client is
// made. Fails with "cannot resolve HOST: REASON" or "HOST has no address".
Result<std::vector<std::string>> resolveHost(const std::string& host);

// libcurl's pin for an endpoint whose host is a name: "HOST:PORT:ADDR,...",
// IPv6 addresses in brackets.
std::string pinFor(const Endpoint& e, const std::vector<std::string>& addresses);

}  // namespace nodra::etcd
