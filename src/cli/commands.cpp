/*
 * Dispatches a command word to its handler through a fixed table, in which the empty word also
 * means serve. The code and list entries are adapters that pass their first word, if any, as the
 * group, and supply the store, output and config or clock from Env.
 */
#include "cli/commands.h"

#include <utility>

namespace nodra {

namespace {

// An index past the end yields an empty view, which codeCmd and listCmd take as the default group
// and every group.
std::string_view wordAt(std::span<const std::string> words, size_t i) {
  return i < words.size() ? std::string_view(words[i]) : std::string_view();
}

Result<> code(Env& env, std::span<const std::string> words) {
  return codeCmd(env.store, wordAt(words, 0), env.out, env.conf);
}

Result<> list(Env& env, std::span<const std::string> words) {
  return listCmd(env.store, wordAt(words, 0), env.out, Time::now());
}

}  // namespace

Command findCommand(std::string_view word) {
  static constexpr std::pair<std::string_view, Command> kTable[] = {
      {"", serveCmd},        {"serve", serveCmd},     {"code", code},      {"list", list},
      {"remove", removeCmd}, {"outside", outsideCmd}, {"group", groupCmd}, {"domain", domainCmd},
  };
  for (const auto& [name, handler] : kTable) {
    // Matching is exact and case-sensitive; an entry with a null handler is never returned.
    if (name == word && handler != nullptr) return handler;
  }
  return nullptr;
}

}  // namespace nodra
