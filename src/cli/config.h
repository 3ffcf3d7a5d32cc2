#pragma once

#include <string>

#include "conf/conf.h"
#include "util/error.h"

namespace nodra {

// Reads relay.conf at path and checks the relay's own name and addresses.
// Fails with Load's errors, or "PATH: name is the relay's own name, like
// relay.example.com", "PATH: address is this machine's public IPv4 address",
// "PATH: address6 is not an IPv6 address".
Result<Config> readConfig(const std::string& path);

// Address checks as readConfig applies them.
bool isIPv4Text(std::string_view text);  // dotted quad or IPv4-mapped IPv6
bool isIPv6Text(std::string_view text);  // IPv6, not IPv4-mapped, no zone

}  // namespace nodra
