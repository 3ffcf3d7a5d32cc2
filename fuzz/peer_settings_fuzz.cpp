// nodra-peer's configuration file is written by hand. Its settings are read
// as they are for real, from a file (an in-memory one), and two promises are
// checked:
// - a refused file names the line at fault, and for a key it does not know
//   or a value it cannot use, that line is the one that set the key;
// - settings it accepts, written back as a file, read as the same settings.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "settings.h"
#include "util/text.h"

namespace {

using nodra::peer::Settings;

class MemFile {
 public:
  MemFile() : fd_(::memfd_create("nodra-peer.conf", MFD_CLOEXEC)) {
    NODRA_EXPECT(fd_ >= 0, "memfd_create failed");
    path_ = fmt::format("/proc/self/fd/{}", fd_);
  }
  nodra::Result<Settings> load(std::string_view text) {
    NODRA_EXPECT(::ftruncate(fd_, 0) == 0, "ftruncate failed");
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      NODRA_EXPECT(n > 0, "pwrite failed");
      done += static_cast<size_t>(n);
    }
    Settings s;
    if (auto r = nodra::peer::readSettingsFile(path_, s); !r) return std::unexpected(r.error());
    return s;
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Line n (from 1) of text, without its line break.
std::string_view lineOf(std::string_view text, size_t n) {
  for (size_t i = 1; i < n; i++) {
    size_t nl = text.find('\n');
    NODRA_EXPECT(nl != std::string_view::npos, fmt::format("no line {}", n));
    text.remove_prefix(nl + 1);
  }
  return text.substr(0, text.find('\n'));
}

void checkRefusal(const MemFile& file, std::string_view text, const std::string& message) {
  std::string_view m = message;
  NODRA_EXPECT(m.starts_with(file.path() + ":"), message);
  m.remove_prefix(file.path().size() + 1);
  size_t n = 0;
  auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), n);
  std::string_view after = m.substr(static_cast<size_t>(end - m.data()));
  NODRA_EXPECT(ec == std::errc() && n > 0 && after.starts_with(": "), message);
  std::string_view rest = after.substr(2);
  std::string_view line = lineOf(text, n);
  if (rest == "expected \"key = value\"" || rest == "empty key" ||
      rest == "line longer than 65535 bytes") {
    return;
  }
  // The key the message names (quoted) is the key of its line.
  std::string quoted;
  if (rest.starts_with("there is no setting ")) {
    rest.remove_prefix(20);
    quoted = rest.substr(0, rest.rfind("; the settings are "));
  } else {
    std::string key(rest.substr(0, rest.find(' ')));
    NODRA_EXPECT(key == "relay" || key == "relay_name" || key == "name" || key == "backend" ||
                     key == "outside" || key == "proxy_protocol",
                 message);
    quoted = nodra::quote(key);
  }
  std::string_view lineKey = line.substr(0, line.find('='));
  NODRA_EXPECT(nodra::quote(nodra::trimSpace(lineKey)) == quoted,
               fmt::format("{}\nline {}: {}", nodra::quote(message), n, nodra::quote(line)));
}

std::string written(const Settings& s) {
  std::string out = fmt::format("dir = \"{}\"\n", s.dir);
  if (!s.relays.empty()) out += fmt::format("relay = \"{}\"\n", fmt::join(s.relays, ", "));
  for (auto [key, value] : {std::pair{"relay_name", &s.relayName},
                            {"ca", &s.ca},
                            {"name", &s.name},
                            {"backend", &s.backend}}) {
    if (!value->empty()) out += fmt::format("{} = \"{}\"\n", key, *value);
  }
  out += fmt::format("outside = {}\nproxy_protocol = {}\n", s.outside ? "yes" : "no",
                     s.proxyProtocol ? "yes" : "no");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = file.load(text);
  if (!s) {
    checkRefusal(file, text, s.error().message());
    return 0;
  }
  std::string back = written(*s);
  // A setting whose line would grow past the reader's limit cannot be
  // written so (a port added to each relay, a space after each comma).
  for (size_t at = 0, nl; (nl = back.find('\n', at)) != std::string::npos; at = nl + 1) {
    if (nl - at > 65535) return 0;
  }
  auto again = file.load(back);
  NODRA_EXPECT(again, fmt::format("{}is refused: {}", back, again ? "" : again.error().message()));
  NODRA_EXPECT(written(*again) == back, fmt::format("{}reads back as\n{}", back, written(*again)));
  NODRA_EXPECT(
      again->relays == s->relays && again->caFrom.starts_with(file.path()) == !again->ca.empty(),
      back);
  return 0;
}
