// relay.conf is written by hand. The reader is run as it runs for real, on a
// file it opens and reads in chunks (an in-memory file, so nothing touches a
// disk), and two promises are checked:
// - a refused file names the line at fault: the lines before it read fine,
//   and they with that line are refused with the same message;
// - every setting read, written back as `key = "value"`, reads the same.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "check.h"
#include "conf/conf.h"
#include "util/text.h"

namespace {

using nodra::Conf;
using nodra::Result;

// One in-memory file for the whole run, rewritten for each reading.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("relay.conf", MFD_CLOEXEC)) {
    NODRA_EXPECT(fd_ >= 0, "memfd_create failed");
    path_ = fmt::format("/proc/self/fd/{}", fd_);
  }
  Result<Conf> load(std::string_view text) {
    NODRA_EXPECT(::ftruncate(fd_, 0) == 0, "ftruncate failed");
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      NODRA_EXPECT(n > 0, "pwrite failed");
      done += static_cast<size_t>(n);
    }
    return Conf::Load(path_);
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// The text up to and including the nth line break (all of it when it has
// fewer).
std::string_view firstLines(std::string_view text, size_t n) {
  size_t end = 0;
  for (size_t i = 0; i < n; i++) {
    size_t nl = text.find('\n', end);
    if (nl == std::string_view::npos) return text;
    end = nl + 1;
  }
  return text.substr(0, end);
}

// The line number of a refusal ("PATH:N: ..."), or 0 when the message has
// none.
size_t lineOf(std::string_view message, const std::string& path) {
  if (!message.starts_with(path + ":")) return 0;
  message.remove_prefix(path.size() + 1);
  size_t n = 0;
  auto [end, ec] = std::from_chars(message.data(), message.data() + message.size(), n);
  if (ec != std::errc() || end == message.data() || *end != ':') return 0;
  return n;
}

void checkRefusal(MemFile& file, std::string_view text, const std::string& message) {
  size_t line = lineOf(message, file.path());
  NODRA_EXPECT(line > 0, message);
  std::string_view rest = std::string_view(message).substr(message.find(": ") + 2);
  NODRA_EXPECT(rest == "expected \"key = value\"" || rest == "empty key" ||
                   rest == "line longer than 65535 bytes",
               message);

  auto before = file.load(firstLines(text, line - 1));
  NODRA_EXPECT(before, fmt::format("{}\nbut the lines before it: {}", message,
                                   before ? "" : before.error().message()));
  auto upTo = file.load(firstLines(text, line));
  NODRA_EXPECT(!upTo && upTo.error().message() == message,
               fmt::format("{}\nbut the lines up to it: {}", message,
                           upTo ? "read fine" : upTo.error().message()));
}

// The keys the file could hold: each line's text before "=", comments
// taken away. Lookups of anything else give the default, so a key missed
// here only makes the check smaller.
std::map<std::string, std::string> settings(const Conf& conf, std::string_view text) {
  static constexpr std::string_view kUnset = "\x01unset";
  std::map<std::string, std::string> read;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = line.substr(0, line.find('#'));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(nodra::trimSpace(line.substr(0, eq)));
    std::string value = conf.Str(key, kUnset);
    if (value == kUnset) continue;
    NODRA_EXPECT(value.find_first_of("\n#") == std::string::npos, key + " = " + value);
    NODRA_EXPECT(value.front() != '"' && value.back() != '"', key + " = " + value);
    read[key] = value;
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto conf = file.load(text);
  if (!conf) {
    checkRefusal(file, text, conf.error().message());
    return 0;
  }

  auto read = settings(*conf, text);
  // A setting whose line would grow past the limit cannot be written so.
  std::erase_if(read,
                [](const auto& kv) { return kv.first.size() + kv.second.size() + 5 > 65535; });
  std::string written;
  for (const auto& [key, value] : read) written += fmt::format("{} = \"{}\"\n", key, value);
  auto again = file.load(written);
  NODRA_EXPECT(again,
               fmt::format("{}is refused: {}", written, again ? "" : again.error().message()));
  for (const auto& [key, value] : read) {
    std::string back = again->Str(key, "");
    NODRA_EXPECT(back == value, fmt::format("{} = \"{}\" reads back as \"{}\"", key, value, back));
  }
  return 0;
}
