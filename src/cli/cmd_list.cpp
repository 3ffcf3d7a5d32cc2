// list: the joined nodras, and who is connected by the service's report.
#include <fmt/format.h>

#include "cli/columns.h"
#include "cli/commands.h"
#include "store/etcd_state.h"

namespace nodra {
namespace {

// The service rewrites its report every 30 seconds; one older than this
// says nothing about who is connected now.
constexpr int64_t kFreshNanos = 120'000'000'000;

// "5 Mar 2026", in the zone the time was stored in.
std::string day(const Time& t) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  CivilTime c = t.civil();
  return fmt::format("{} {} {:04}", c.day, kMonths[c.month - 1], c.year);
}

}  // namespace

Result<> listCmd(const Store& store, std::string_view group, const Output& out, const Time& now) {
  auto nodras = store.List(group);
  if (!nodras) return fail(nodras.error());
  if (nodras->empty()) {
    if (!group.empty()) {
      out.print("No nodra of group {} has joined. Make a join code with: nodra-relay code {}\n",
                group, group);
    } else {
      out.write("No nodra has joined. Make a join code with: nodra-relay code GROUP\n");
    }
    return {};
  }

  // A set says who is connected through its members' claims; a lone relay
  // through the report it writes.
  NowReport report;
  if (auto read = store.Etcd ? store.Etcd->presence() : store.ReadNow()) {
    report = std::move(*read);
  }
  const bool fresh = now.nanosSince(report.At) <= kFreshNanos;

  std::string table = "NAME\tGROUP\tJOINED\tNOW\tOUTSIDE\n";
  for (const Nodra& n : *nodras) {
    const char* state = !fresh ? "?" : report.Connected.contains(n.Name) ? "connected" : "away";
    const char* outside = n.Held ? "held" : n.Outside ? "on" : "off";
    table += fmt::format("{}\t{}\t{}\t{}\t{}\n", n.Name, n.Group, day(n.Joined), state, outside);
  }
  if (auto written = out.writeChecked(alignColumns(table)); !written) return written;
  if (!fresh) {
    out.write(
        "\n?: the relay has not said who is connected in the last two minutes. Is it running? "
        "systemctl status nodra-relay\n");
  }
  return {};
}

}  // namespace nodra
