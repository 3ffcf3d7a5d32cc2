// code: a join code for one nodra of a group.
#include <fmt/format.h>

#include "cli/commands.h"

namespace nodra {

Result<> codeCmd(const Store& store, std::string_view group, const Output& out,
                 const Config& conf) {
  auto code = store.NewCode(group);
  if (!code) return fail(code.error());
  const std::string id = group.empty() ? "default" : std::string(group);
  std::string label = "group " + id;
  // The title only helps the reader; without it the code is just as good.
  if (auto groups = store.Groups()) {
    for (const GroupCount& g : *groups) {
      if (g.ID == id && !g.Title.empty()) label += " (" + g.Title + ")";
    }
  }
  out.print(
      "A join code for one nodra of {}, usable for a day. On the nodra: Maintenance, Relay.\n\n"
      "    {}/{}\n\n",
      label, conf.Name, *code);
  return {};
}

}  // namespace nodra
