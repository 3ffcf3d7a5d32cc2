#pragma once

#include <string>

#include "util/error.h"

namespace nodra {

// Opens a listening TCP socket on "HOST:PORT", "[HOST]:PORT" or ":PORT" (all
// addresses, IPv6 and IPv4 alike). Fails with "listen tcp ADDRESS: ...".
Result<int> listenTCP(const std::string& address);

}  // namespace nodra
