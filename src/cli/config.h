#pragma once

#include <string>

#include "conf/conf.h"
#include "util/error.h"

namespace nodra {

// Reads relay.conf at path and checks the relay's own name and addresses.
// Fails with Load's errors, or "PATH: name is the relay's own name, like
// relay.example.com", "PATH: address is this machine's public IPv4 address",
// "PATH: address6 is not an IPv6 address"; with "etcd" set, "PATH: etcd is a
// comma-separated list of endpoints like https://10.0.0.1:2379", "PATH: etcd
// endpoint URL needs https; plain http is for loopback only", or "PATH:
// etcd_cert and etcd_key go together". The addresses come back in their
// canonical text (util/address.h), the endpoints in parseEndpoint's form.
Result<Config> readConfig(const std::string& path);

}  // namespace nodra
