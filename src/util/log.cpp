/*
 * Logger turns each line into one string ending in "\n" and hands it to a sink shared by copies of
 * the logger. The descriptor sink sends it through writeAll, which loops over short writes and
 * EINTR.
 */
#include "util/log.h"

#include <unistd.h>

#include <cerrno>

namespace nodra {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Logger::Logger(int fd)
    : sink_(std::make_shared<Sink>([fd](std::string_view text) { writeAll(fd, text); })) {}

Logger::Logger(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

// The newline is appended before the sink call, so the sink receives each whole line at once.
void Logger::line(std::string_view text) const {
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
  (*sink_)(whole);
}

}  // namespace nodra
