/*
 * Drives one invocation. It parses the options and answers "version" before any configuration is
 * read; otherwise it loads the configuration, opens the store and dispatches the first positional
 * word to its command with the remaining words. runMain wires up the standard descriptors and
 * turns a failure into a message on standard error and exit status 1.
 */
#include "cli/run.h"

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/options.h"
#include "store/etcd_state.h"

namespace nodra {

Result<> run(std::span<const std::string> args, const Output& out, const Logger& log, Input& in) {
  auto opts = parseOptions(args, log);
  if (!opts) return fail(opts.error());
  const std::vector<std::string>& words = opts->words;
  // A missing word reads as "", so a run with no command reaches the lookup with the empty name.
  auto word = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
  const std::string command = word(0);

  if (command == "version") {
    out.print("{} {}\n", kProgram, kVersion);
    return {};
  }
  auto conf = readConfig(opts->configPath);
  if (!conf) return fail(conf.error());

  auto store = store::openStore(*conf);
  if (!store) return fail(store.error());
  Env env{log, out, in, *conf, std::move(*store)};
  std::span<const std::string> rest;
  if (!words.empty()) rest = std::span(words).subspan(1);
  if (auto handler = findCommand(command)) return handler(env, rest);
  return fail(
      fmt::format("{}: not a thing nodra-relay does (serve, code, list, remove, outside, group, "
                  "domain, version)",
                  command));
}

int runMain(int argc, char** argv) {
  Logger log(2);
  Output out(1);
  Input in(0);
  // argv[0], the program name, is skipped when present.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = run(args, out, log, in);
  if (!result) {
    log.line(fmt::format("nodra-relay: {}", result.error().message()));
    return 1;
  }
  return 0;
}

}  // namespace nodra
