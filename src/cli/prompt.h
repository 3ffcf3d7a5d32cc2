// Questions to the operator on the command line.
#pragma once

#include <string>
#include <string_view>

#include "cli/io.h"

namespace nodra {

// Writes prompt (no line break) and returns the next line of input, up to
// its "\n" or the end of input, trimmed. A read failure or the end of input
// gives what was read, possibly "". With secret, a terminal does not echo
// the answer.
std::string line(const Output& out, Input& in, std::string_view prompt, bool secret = false);

}  // namespace nodra
