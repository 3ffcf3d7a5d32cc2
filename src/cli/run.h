// The program's entry: the -f option, version, the configuration and the
// dispatch to the commands.
#pragma once

#include <span>
#include <string>

#include "cli/io.h"
#include "util/error.h"
#include "util/log.h"
#include "util/version.h"

namespace nodra {

// Runs the command line args (without the program name). Results go to out;
// option complaints, the usage text and the service's log lines to log.
Result<> run(std::span<const std::string> args, const Output& out, const Logger& log, Input& in);

// main's body: runs args and maps the result to an exit status, writing
// "nodra-relay: MESSAGE" to standard error on failure.
int runMain(int argc, char** argv);

}  // namespace nodra
