// The administrator's commands and the service, as dispatched by run.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/io.h"
#include "conf/conf.h"
#include "util/error.h"
#include "util/log.h"

namespace nodra {

// What run makes once and hands to every command.
struct Env {
  const Logger& log;
  const Output& out;
  Input& in;
  Config conf;
};

// A command gets the words after its own word; it ignores those it does not use.
using Command = Result<> (*)(Env& env, std::span<const std::string> words);

// The handler of a command word (exact, case-sensitive), or nullptr.
Command findCommand(std::string_view word);

}  // namespace nodra
