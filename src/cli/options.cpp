/*
 * Walks args from the front and stops at the first positional word. The value of -f comes from the
 * same word after "=" or else from the next word. Each complaint goes to the logger together with
 * the usage text before the error is returned.
 */
#include "cli/options.h"

#include <fmt/format.h>

#include <optional>

#include "conf/conf.h"

namespace nodra {

void writeUsage(const Logger& log) {
  log.line("Usage of nodra-relay:");
  log.line("  -f string");
  log.line(fmt::format("    \tthe configuration (default \"{}\")", kDefaultConfigPath));
}

Result<Options> parseOptions(std::span<const std::string> args, const Logger& log) {
  Options opts{std::string(kDefaultConfigPath), {}};
  auto complain = [&](std::string message) {
    log.line(message);
    writeUsage(log);
    return fail(std::move(message));
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // A lone "-" or any word not starting with "-" is the first positional word and is kept.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the options and is consumed
        i++;
        break;
      }
    }
    std::string name = word.substr(dashes);
    // Catches words such as "---f", "-=x" or "--=f".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return complain(fmt::format("bad flag syntax: {}", word));
    }
    i++;
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "f") {
      if (name == "h" || name == "help") {
        writeUsage(log);
        return fail("flag: help requested");
      }
      return complain(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i >= args.size()) return complain("flag needs an argument: -f");
      value = args[i++];
    }
    opts.configPath = *value;
  }
  // i now points past the last option word and any consumed "--", so words starts at the first
  // positional argument.
  opts.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return opts;
}

}  // namespace nodra
