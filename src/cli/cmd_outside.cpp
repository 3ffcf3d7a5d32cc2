// outside off|on NAME: holds a nodra's reachability from outside off, or
// lets the nodra switch it on again.
#include <fmt/format.h>

#include "cli/commands.h"
#include "daemon/relayd.h"

namespace nodra {

Result<> outsideCmd(Env& env, std::span<const std::string> words) {
  std::string word = words.size() > 0 ? words[0] : std::string();
  std::string name = words.size() > 1 ? words[1] : std::string();
  if ((word != "off" && word != "on") || name.empty()) {
    return fail("nodra-relay outside off NAME, or nodra-relay outside on NAME");
  }
  const Store& store = env.store;
  auto before = store.Hold(name, word == "off");
  if (!before) return fail(before.error());
  if (word == "on") {
    // The nodra asks for reachability again itself; nothing is pointed here.
    env.out.print(
        "{} may switch From outside on again, on the nodra: Maintenance, Relay. This does not "
        "switch it on.\n",
        before->Name);
    return {};
  }
  // The record from before the hold says whether the name pointed here until now.
  unpointAll(
      env.log, [&](std::string_view text) { env.out.write(text); }, {*before}, env.conf);
  env.out.print("From outside is off for {}, and stays off until: nodra-relay outside on {}\n",
                before->Name, before->Name);
  return {};
}

}  // namespace nodra
