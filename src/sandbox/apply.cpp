// The service's confinement sequence, run once after the listening socket is
// open and before the relay server starts its work.
#include <sys/stat.h>

#include <ctime>
#include <vector>

#include "sandbox/sandbox.h"
#include "util/http.h"

namespace nodra::sandbox {

void PreloadTimezone() {
  // glibc reads the zone file on first use and afterwards only checks that it
  // did not change, which a stat still can once the file is unreadable.
  ::tzset();
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char zone[64];
  ::strftime(zone, sizeof zone, "%Z%z", &local);
}

void applySandbox(const Logger& log, const Config& conf) {
  PreloadTimezone();
  if (auto r = httpLoadRoots(); !r) log.warn("the system's certificates: {}", r.error().message());

  // Everything the service writes later lies in the state directory; the
  // rest is what name resolution and TLS verification read, and /proc/self
  // for the report.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {conf.StateDir, "rwc"},    {"/etc/ssl", "r"},   {"/usr/share/ca-certificates", "r"},
      {"/etc/resolv.conf", "r"}, {"/etc/hosts", "r"}, {"/etc/nsswitch.conf", "r"},
      {"/proc/self", "r"},
  };
  for (const auto& [path, perms] : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    if (auto r = Unveil(path, perms); !r) log.warn("sandbox {}: {}", path, r.error().message());
  }

  if (auto r = UnveilBlock(); !r) {
    log.warn("could not apply the sandbox: {}", r.error().message());
    return;
  }
  if (auto r = DropTo({}); !r) log.warn("could not drop capabilities: {}", r.error().message());
  log.log("sandbox: {}", Applied());
}

}  // namespace nodra::sandbox
