#include "cli/commands.h"

#include <utility>

namespace nodra {

Command findCommand(std::string_view word) {
  // Words whose commands are not built yet are answered like any other word.
  static constexpr std::pair<std::string_view, Command> kTable[] = {
      {"", nullptr},
  };
  for (const auto& [name, handler] : kTable) {
    if (name == word && handler != nullptr) return handler;
  }
  return nullptr;
}

}  // namespace nodra
