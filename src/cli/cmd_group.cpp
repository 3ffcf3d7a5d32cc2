// group: make and list groups.
#include <fmt/format.h>

#include "cli/columns.h"
#include "cli/commands.h"

namespace nodra {
namespace {

// words[0] is "add" and words[1] is the ID. The words after the ID are joined with single spaces
// into the title: "group add smith The Smiths" gives the title "The Smiths", as does one quoted
// word. The title may be empty.
Result<> groupAdd(const Store& store, std::span<const std::string> words, const Output& out) {
  const std::string id = words.size() > 1 ? words[1] : "";
  if (id.empty()) return fail("which group? nodra-relay group add smith \"The Smiths\"");
  std::string title;
  for (size_t i = 2; i < words.size(); i++) {
    if (i > 2) title += ' ';
    title += words[i];
  }
  if (auto added = store.AddGroup(id, title); !added) return added;
  out.print("Group {} is made. A join code for one of its nodras: nodra-relay code {}\n", id, id);
  return {};
}

Result<> groupList(const Store& store, const Output& out) {
  auto groups = store.Groups();
  if (!groups) return fail(groups.error());
  if (groups->empty()) {
    out.write("No group yet. Make one with: nodra-relay group add smith \"The Smiths\"\n");
    return {};
  }
  // Tab-separated rows, padded into columns by alignColumns.
  std::string table = "GROUP\tTITLE\tNODRAS\tCODES WAITING\n";
  for (const GroupCount& g : *groups) {
    table += fmt::format("{}\t{}\t{}\t{}\n", g.ID, g.Title, g.Nodras, g.Codes);
  }
  return out.writeChecked(alignColumns(table));
}

}  // namespace

Result<> groupCmd(Env& env, std::span<const std::string> words) {
  // remove gets only the words after "remove", so its words[0] is the ID.
  const std::string_view sub = words.empty() ? std::string_view() : std::string_view(words[0]);
  if (sub == "add") return groupAdd(env.store, words, env.out);
  if (sub == "list") return groupList(env.store, env.out);
  if (sub == "remove") return groupRemove(env, words.subspan(1));
  return fail("nodra-relay group add ID \"Title\", group list, or group remove ID");
}

}  // namespace nodra
