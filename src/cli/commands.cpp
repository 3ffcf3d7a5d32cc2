#include "cli/commands.h"

#include <utility>

namespace nodra {

// The commands, each in a file of its own (cmd_*.cpp).
Result<> removeCmd(Env& env, std::span<const std::string> words);
Result<> outsideCmd(Env& env, std::span<const std::string> words);
Result<> domainCmd(Env& env, std::span<const std::string> words);
// group remove, given the words after "remove".
Result<> groupRemove(Env& env, std::span<const std::string> words);

namespace {

Result<> groupCmd(Env& env, std::span<const std::string> words) {
  std::string sub = words.empty() ? std::string() : words[0];
  if (sub == "remove") return groupRemove(env, words.subspan(1));
  return fail("nodra-relay group add ID \"Title\", group list, or group remove ID");
}

}  // namespace

Command findCommand(std::string_view word) {
  // Words whose commands are not built yet are answered like any other word.
  static constexpr std::pair<std::string_view, Command> kTable[] = {
      {"remove", removeCmd},
      {"outside", outsideCmd},
      {"group", groupCmd},
      {"domain", domainCmd},
  };
  for (const auto& [name, handler] : kTable) {
    if (name == word && handler != nullptr) return handler;
  }
  return nullptr;
}

}  // namespace nodra
