/*
 * Builds the daemon object. readWhole reads the Cloudflare token file; newRelayd then opens the
 * store for the configuration and fills a fresh relayd with the config, the store, the logger, a
 * clock of Time::now and a client for the token with surrounding spaces trimmed.
 */
#include "daemon/relayd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "store/etcd_state.h"
#include "util/text.h"

namespace nodra {
namespace {

// Reads in 4096-byte pieces until read returns 0, repeating reads cut short by a signal; once open
// succeeds, the descriptor is closed on every path.
Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("open " + path, errno));
  std::string content;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::sys("read " + path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

Result<std::shared_ptr<relayd>> newRelayd(const Logger& logger, const Config& cfg) {
  auto content = readWhole(cfg.TokenFile);
  if (!content) return fail(Error::wrap("the Cloudflare token: ", content.error()));
  auto store = store::openStore(cfg);
  if (!store) return fail(store.error());
  auto d = std::make_shared<relayd>();
  d->cfg = cfg;
  d->store = std::move(*store);
  d->logger = logger;
  d->now = [] { return Time::now(); };
  // An empty token is not refused here: the API refuses it, with its own words.
  d->cf.Token = std::string(trimSpace(*content));
  d->cf.API = cfg.CloudflareAPI;
  return d;
}

}  // namespace nodra
