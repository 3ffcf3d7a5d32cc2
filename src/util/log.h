// The logger: one line per event on standard error, no prefix, no time stamp.
// Each line leaves in one write(2), so lines of concurrent tasks never mix.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nodra {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to the file descriptor (standard error by default).
  explicit Logger(int fd = 2);
  // Hands every line (with its "\n") to sink; tests use it to capture lines.
  explicit Logger(Sink sink);

  void line(std::string_view text) const;
  template <typename... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) const {
    line(fmt::format(format, std::forward<Args>(args)...));
  }
  // A failure the service survives: the same line with "WARNING: " in front.
  template <typename... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const {
    line("WARNING: " + fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// Writes all of data to fd, retrying after short writes and EINTR.
bool writeAll(int fd, std::string_view data);

}  // namespace nodra
