// The confinement report: what every thread shows in /proc, so the log line
// states what is in force rather than what was asked for.
#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "sandbox/internal.h"
#include "sandbox/sandbox.h"

namespace nodra::sandbox {

// Builds the report line from each thread's /proc status. It counts the threads with no_new_privs
// and the lowest and highest number of permitted capabilities, then picks one of three wordings by
// whether the block was applied and whether the kernel has Landlock.
std::string Applied() {
  const std::string unreadable =
      "applied, but /proc is not readable so it cannot be confirmed here";
  auto threads = readThreads();
  // An empty thread list confirms nothing, so it reads as unreadable.
  if (!threads || threads->empty()) return unreadable;

  int withNoNewPrivs = 0;
  // 64 is the most bits capPrm can hold, so the first thread sets both bounds.
  int lowest = 64, highest = 0;
  for (const auto& t : *threads) {
    if (t.noNewPrivs) withNoNewPrivs++;
    int caps = std::popcount(t.capPrm);
    lowest = std::min(lowest, caps);
    highest = std::max(highest, caps);
  }
  std::string caps = lowest == highest
                         ? fmt::format("{} capabilities", lowest)
                         : fmt::format("{} to {} capabilities (threads differ!)", lowest, highest);
  int total = static_cast<int>(threads->size());

  if (!isApplied()) {
    return fmt::format("not confined; no_new_privs on {} of {} threads, {}", withNoNewPrivs, total,
                       caps);
  }
  // The ABI is queried again here; when the environment said the process was already confined, the
  // path count is of paths registered, not of a ruleset built here.
  if (int abi = landlockVersion(); abi > 0) {
    return fmt::format("landlock abi {}, {} paths, no_new_privs on {} of {} threads, {}", abi,
                       registeredPaths(), withNoNewPrivs, total, caps);
  }
  return fmt::format(
      "no landlock in this kernel, so no paths are confined; no_new_privs on {} of {} threads, {}",
      withNoNewPrivs, total, caps);
}

}  // namespace nodra::sandbox
