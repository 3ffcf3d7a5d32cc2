// What the commands write to and read from: the output (standard output by
// default) and one buffered reader over standard input for questions.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nodra {

class Output {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit Output(int fd = 1);
  explicit Output(Sink sink);

  void write(std::string_view text) const { (*sink_)(text); }
  // Like write, for output whose loss the command must report (a table held
  // back and written whole): fails with "write /dev/stdout: ..." when the
  // descriptor refuses it. A sink never fails.
  Result<> writeChecked(std::string_view text) const;
  template <typename... Args>
  void print(fmt::format_string<Args...> format, Args&&... args) const {
    write(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<Sink> sink_;
  int fd_ = -1;
};

// A buffered line reader (4096-byte buffer) over a file descriptor.
class Input {
 public:
  explicit Input(int fd = 0) : fd_(fd) {}

  struct Line {
    std::string text;      // without the "\n"
    bool complete = true;  // false when the input ended before a "\n"
  };
  // The next line; nullopt at the end of input with nothing read. Fails with
  // the system's read error.
  Result<std::optional<Line>> readLine();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace nodra
