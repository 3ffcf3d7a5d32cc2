/*
 * Output sends text to a descriptor or to a caller's sink, held in a shared pointer so that copies
 * share it. Input hands out lines from a buffer that keeps any bytes read past a newline for the
 * next call.
 */
#include "cli/io.h"

#include <unistd.h>

#include <cerrno>

#include "util/log.h"

namespace nodra {

Output::Output(int fd)
    : sink_(std::make_shared<Sink>([fd](std::string_view text) { writeAll(fd, text); })),
      fd_(fd) {}

Result<> Output::writeChecked(std::string_view text) const {
  // An Output built from a sink keeps fd_ at -1, so the text goes to the sink and the call cannot
  // fail.
  if (fd_ < 0) {
    write(text);
    return {};
  }
  if (!writeAll(fd_, text)) {
    return fail(Error::sys(fd_ == 1 ? "write /dev/stdout" : fmt::format("write fd {}", fd_), errno));
  }
  return {};
}

Output::Output(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

Result<std::optional<Input::Line>> Input::readLine() {
  while (true) {
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      Line line{buf_.substr(0, nl), true};
      buf_.erase(0, nl + 1);
      return line;
    }
    if (eof_) {
      if (buf_.empty()) return std::nullopt;
      Line line{std::move(buf_), false};
      buf_.clear();
      return line;
    }
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("read", errno));
    }
    if (n == 0) eof_ = true;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace nodra
