// The administrator's commands and the service, as dispatched by run.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/io.h"
#include "conf/conf.h"
#include "store/store.h"
#include "util/error.h"
#include "util/log.h"

namespace nodra {

// What run makes once and hands to every command.
struct Env {
  const Logger& log;
  const Output& out;
  Input& in;
  Config conf;
  Store store;  // on conf.StateDir, with the system clock
};

// A command gets the words after its own word; it ignores those it does not use.
using Command = Result<> (*)(Env& env, std::span<const std::string> words);

// code [GROUP]: makes a join code for the group ("" means default) and shows
// it once. Errors: the store's.
Result<> codeCmd(const Store& store, std::string_view group, const Output& out, const Config& conf);
// list [GROUP]: the joined nodras, and whether each is connected by the
// service's report as of now. Errors: the store's ("there is no group G").
Result<> listCmd(const Store& store, std::string_view group, const Output& out, const Time& now);
// group add ID TITLE... | group list | group remove ID [--yes|-y]. Errors:
// the usage message, the store's.
Result<> groupCmd(Env& env, std::span<const std::string> words);
// group remove, given the words after "remove": asks first unless the switch
// follows the ID, then takes the group's nodras' records away. Errors: "which
// group? ...", the store's ("there is no group G").
Result<> groupRemove(Env& env, std::span<const std::string> words);
// remove NAME-OR-FINGERPRINT. Errors: "which nodra? ...", "no nodra has
// joined as N", the store's.
Result<> removeCmd(Env& env, std::span<const std::string> words);
// outside off|on NAME. Errors: the usage message, "no nodra has joined as N".
Result<> outsideCmd(Env& env, std::span<const std::string> words);
// domain add DOMAIN | domain list | domain remove DOMAIN. Errors: the usage
// message, "which domain? ...", "no token was given; nothing was kept",
// "that token does not do for D, so it was not kept: CAUSE", the store's.
Result<> domainCmd(Env& env, std::span<const std::string> words);

// serve (also without a command word): runs the relay service until SIGTERM
// or SIGINT; a normal end is no error. Errors: "the Cloudflare token: CAUSE",
// the listen error, an accept error that ends the server.
Result<> serveCmd(Env& env, std::span<const std::string> words);
Result<> serve(const Logger& log, const Config& conf);

// The handler of a command word (exact, case-sensitive), or nullptr.
Command findCommand(std::string_view word);

}  // namespace nodra
