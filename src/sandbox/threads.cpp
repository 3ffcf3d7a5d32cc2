// Calls that must reach every thread, and what /proc shows of each thread.
// no_new_privs, the Landlock domain and the capability sets belong to each
// thread in Linux; libpsx makes a system call on the calling thread first and,
// when it succeeds there, on every thread started through its wrapper of
// pthread_create.
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/psx_syscall.h>
#include <sys/syscall.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include "sandbox/internal.h"
#include "util/text.h"

namespace nodra::sandbox {
namespace {

// A thread started outside libpsx (std::thread, or a thread made inside
// another shared library) never runs the call.
Error outOfReach() {
  return Error(
      "some threads of this process were not started through libpsx and are out of reach of "
      "its all-threads calls, so the sandbox cannot be applied to every thread; it was not "
      "applied at all",
      std::make_error_code(std::errc::operation_not_supported));
}

std::optional<threadStatus> readStatus(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  threadStatus st;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    any = true;
    std::string_view l(line);
    if (l.starts_with("NoNewPrivs:")) {
      st.noNewPrivs = trimSpace(l.substr(11)) == "1";
    } else if (l.starts_with("CapPrm:")) {
      std::string hex(trimSpace(l.substr(7)));
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
      st.capPrm = ec == std::errc() && end == hex.data() + hex.size() ? v : 0;
    }
  }
  if (!any) return std::nullopt;
  return st;
}

}  // namespace

Error allThreadsErr(std::string_view op, int errnum) {
  if (errnum == EOPNOTSUPP) return outOfReach();
  return Error::sys(op, errnum);
}

Result<> setNoNewPrivs() {
  if (psx_syscall6(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0, 0) < 0) {
    return fail(allThreadsErr("prctl(PR_SET_NO_NEW_PRIVS)", errno));
  }
  // libpsx passes over threads it did not start without a word. This is the
  // first all-threads call of the block, and its effect shows per thread, so
  // a missed thread is caught here, before any Landlock domain exists.
  if (auto threads = readThreads()) {
    for (const auto& t : *threads) {
      if (!t.noNewPrivs) return fail(outOfReach());
    }
  }
  return {};
}

std::optional<std::vector<threadStatus>> readThreads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> tasks;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") tasks.push_back(name);
  }
  ::closedir(dir);
  std::vector<threadStatus> out;
  for (const auto& t : tasks) {
    if (auto st = readStatus("/proc/self/task/" + t + "/status")) out.push_back(*st);
  }
  return out;
}

}  // namespace nodra::sandbox
