// The parser of the one global option, -f, with the usual Unix flag rules:
// "-f FILE", "-f=FILE", "--f FILE", "--f=FILE"; options end at the first word
// that does not begin with "-" (or is "-" alone) and after a lone "--".
#pragma once

#include <span>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/log.h"

namespace nodra {

struct Options {
  std::string configPath;
  std::vector<std::string> words;  // the positional words
};

// Parses args. On a parse error the complaint line and the usage text are
// written to log first; on a help request (-h, -help, --help) the usage text
// alone. The error is "flag: help requested", "flag provided but not defined:
// -NAME", "flag needs an argument: -f" or "bad flag syntax: WORD".
Result<Options> parseOptions(std::span<const std::string> args, const Logger& log);

// The usage text, line by line.
void writeUsage(const Logger& log);

}  // namespace nodra
