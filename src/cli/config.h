#pragma once

#include <string>

#include "conf/conf.h"
#include "util/error.h"

namespace nodra {

// Reads relay.conf at path and checks the relay's own name and addresses.
// Fails with Load's errors, or "PATH: name is the relay's own name, like
// relay.example.com", "PATH: address is this machine's public IPv4 address",
// "PATH: address6 is not an IPv6 address". The addresses come back in their
// canonical text (util/address.h).
Result<Config> readConfig(const std::string& path);

}  // namespace nodra
