// group remove ID [--yes|-y]: takes a group away with its nodras and codes,
// after a confirmation, and takes its nodras' records away.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/prompt.h"
#include "daemon/relayd.h"
#include "util/text.h"

namespace nodra {
namespace {

std::string countText(size_t n) { return n == 1 ? "1 nodra" : fmt::format("{} nodras", n); }

}  // namespace

Result<> groupRemove(Env& env, std::span<const std::string> words) {
  std::string id = words.size() > 0 ? words[0] : std::string();
  if (id.empty()) return fail("which group? nodra-relay group remove smith");
  const Store& store = env.store;
  // Also with the switch: a group that does not exist fails before anything else.
  auto nodras = store.List(id);
  if (!nodras) return fail(nodras.error());

  std::string confirm = words.size() > 1 ? words[1] : std::string();
  if (confirm != "--yes" && confirm != "-y") {
    std::string prompt;
    if (nodras->empty()) {
      prompt = fmt::format("Take away group {}? [y/N] ", id);
    } else {
      std::vector<std::string> names;
      for (const Nodra& n : *nodras) names.push_back(n.Name);
      prompt = fmt::format("Take away group {} and its {}: {}? [y/N] ", id, countText(names.size()),
                           fmt::join(names, ", "));
    }
    std::string answer = toLower(line(env.out, env.in, prompt));
    if (answer != "y" && answer != "yes") {
      env.out.write("Nothing was taken away.\n");
      return {};
    }
  }

  auto removed = store.RemoveGroup(id);
  if (!removed) return fail(removed.error());
  unpointAll(
      env.log, [&](std::string_view text) { env.out.write(text); }, *removed, env.conf);
  env.out.print(
      "Group {} was taken away, with its {}; the relay drops them within half a minute.\n", id,
      countText(removed->size()));
  return {};
}

}  // namespace nodra
