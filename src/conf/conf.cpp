/*
 * Parses "key = value" files into two sorted maps, one for values and one for the line that set
 * each key. Load reads through LineScanner, which buffers chunks and caps line length, and stops
 * at the first bad line. Every Str lookup can be appended as "key\tvalue" to a trace file named by
 * NODRA_CONF_TRACE. That file is opened at most once per process, on the first Load, and is
 * written under a mutex.
 */
#include "conf/conf.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "util/log.h"
#include "util/text.h"

namespace nodra {
namespace {

constexpr size_t kMaxLine = 65535;

// The trace file, opened by the first Load of the process and kept open.
struct Trace {
  std::once_flag once;
  std::mutex mu;
  int fd = -1;
};

Trace& trace() {
  static Trace t;
  return t;
}

void openTrace() {
  Trace& t = trace();
  std::call_once(t.once, [&t] {
    const char* path = std::getenv("NODRA_CONF_TRACE");
    // An unset or empty variable leaves fd at -1, which turns tracing off for the whole process.
    if (path == nullptr || *path == '\0') return;
    t.fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  });
}

// Reads the whole file in chunks, handing out lines without their "\n".
class LineScanner {
 public:
  explicit LineScanner(int fd) : fd_(fd) {}

  // 1: a line; 0: the end; -1: an error (errno set), -2: a line too long.
  int next(std::string& line) {
    while (true) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        // A line of exactly 65535 bytes is accepted; one more byte gives -2.
        if (nl - pos_ > kMaxLine) return -2;
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return 1;
      }
      // With no newline in view, more than kMaxLine buffered bytes already prove the line too
      // long, which bounds the buffer.
      if (buf_.size() - pos_ > kMaxLine) return -2;
      if (eof_) {
        if (pos_ == buf_.size()) return 0;
        line.assign(buf_, pos_);
        pos_ = buf_.size();
        return 1;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[16384];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Removes every leading and trailing quote, so `""a"` yields `a`, and unbalanced quotes are
// stripped too.
std::string_view stripQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

}  // namespace

Result<Conf> Conf::Load(const std::string& path) {
  openTrace();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("open " + path, errno));
  Conf conf;
  conf.path_ = path;
  LineScanner scanner(fd);
  std::string raw;
  int lineNo = 0;
  // result starts as success and is replaced by the first failure, so the loop breaks and the file
  // is still closed below.
  Result<Conf> result = conf;
  while (true) {
    int rc = scanner.next(raw);
    if (rc == 0) break;
    // The line is counted before the error checks, so a read or length error names the line it
    // hit.
    lineNo++;
    if (rc == -1) {
      result = fail(Error::sys("read " + path, errno));
      break;
    }
    if (rc == -2) {
      result = fail(fmt::format("{}:{}: line longer than {} bytes", path, lineNo, kMaxLine));
      break;
    }
    std::string_view line = trimSpace(raw);
    // Everything from the first '#' onward is a comment, even inside quotes.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = trimSpace(line.substr(0, hash));
    }
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      result = fail(fmt::format("{}:{}: expected \"key = value\"", path, lineNo));
      break;
    }
    std::string_view key = trimSpace(line.substr(0, eq));
    if (key.empty()) {
      result = fail(fmt::format("{}:{}: empty key", path, lineNo));
      break;
    }
    // A repeated key keeps its last value and line. An empty value is stored, but Str and Has
    // treat it as absent.
    conf.kv_.insert_or_assign(std::string(key),
                              std::string(stripQuotes(trimSpace(line.substr(eq + 1)))));
    conf.lines_.insert_or_assign(std::string(key), lineNo);
  }
  ::close(fd);
  if (!result) return result;
  return conf;
}

std::string Conf::Str(std::string_view key, std::string_view def) const {
  std::string value(def);
  if (auto it = kv_.find(key); it != kv_.end() && !it->second.empty()) value = it->second;
  Trace& t = trace();
  if (t.fd >= 0) {
    std::string line = fmt::format("{}\t{}\n", key, value);
    std::lock_guard lock(t.mu);
    writeAll(t.fd, line);
  }
  return value;
}

bool Conf::Has(std::string_view key) const {
  auto it = kv_.find(key);
  return it != kv_.end() && !it->second.empty();
}

int Conf::Line(std::string_view key) const {
  auto it = lines_.find(key);
  return it != lines_.end() ? it->second : 0;
}

std::vector<std::string> Conf::Keys() const {
  std::vector<std::string> keys;
  for (const auto& kv : kv_) keys.push_back(kv.first);
  return keys;
}

}  // namespace nodra
