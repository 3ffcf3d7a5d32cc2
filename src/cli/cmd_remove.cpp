// remove NAME-OR-FINGERPRINT: ends a nodra's membership and takes its
// records away.
#include <fmt/format.h>

#include "cli/commands.h"
#include "daemon/relayd.h"
#include "identity/identity.h"

namespace nodra {

// The store's Remove either fails, finds no nodra, or returns the removed nodra. Records are taken
// away only in the last case, using the nodra as it was before removal.
Result<> removeCmd(Env& env, std::span<const std::string> words) {
  std::string word = words.empty() ? std::string() : words[0];
  if (word.empty()) return fail("which nodra? nodra-relay remove nas.home.example");
  const Store& store = env.store;
  auto removed = store.Remove(word);
  if (!removed) return fail(removed.error());
  // A name that matches no nodra is an error, not a silent success.
  if (!*removed) return fail(fmt::format("no nodra has joined as {}", CleanName(word)));
  unpointAll(
      env.log, [&](std::string_view text) { env.out.write(text); }, {**removed}, env.conf);
  env.out.print("{} was taken away; the relay drops it within half a minute.\n", (*removed)->Name);
  return {};
}

}  // namespace nodra
