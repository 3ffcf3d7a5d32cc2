// A process that confines itself as the service does, with two threads made
// before, then says what it can still reach:
//   sandbox_probe STATE_DIR OUTSIDE_FILE [HTTPS_URL]
// The service's lines go to standard error, the findings to standard output.
#include <cstdio>
#include <ctime>

#include "helpers.h"
#include "sandbox/sandbox.h"
#include "util/http.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  nodra::test::Workers workers(2);
  nodra::Config conf;
  conf.StateDir = argv[1];
  nodra::sandbox::applySandbox(nodra::Logger(), conf);

  using nodra::test::tryOpen;
  std::string state = conf.StateDir + "/state.json.tmp";
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char zone[16];
  strftime(zone, sizeof zone, "%z", &local);
  std::printf("outside: %s\nstate: %s\nhosts: %s\nzone: %s\n", tryOpen(argv[2], O_RDONLY).c_str(),
              tryOpen(state, O_WRONLY | O_CREAT | O_NOFOLLOW).c_str(),
              tryOpen("/etc/hosts", O_RDONLY).c_str(), zone);
  if (argc == 4) {
    nodra::HttpRequest req;
    req.url = argv[3];
    auto r = nodra::httpDo(nodra::Context(), req);
    std::printf("https: %s\n", r ? std::to_string(r->status).c_str() : r.error().message().c_str());
  }
  return 0;
}
