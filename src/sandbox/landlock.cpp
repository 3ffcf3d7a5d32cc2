// Path unveiling on Landlock: Unveil records, UnveilBlock builds one ruleset
// from the records and restricts every thread with it.
#include <fcntl.h>
#include <sys/psx_syscall.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sandbox/internal.h"
#include "sandbox/sandbox.h"

namespace nodra::sandbox {
namespace {

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

// The kernel's records, laid out as the system calls take them.
struct rulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
};
static_assert(sizeof(rulesetAttr) == 16);

struct __attribute__((packed)) pathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};
static_assert(sizeof(pathBeneathAttr) == 12);

// Whoever started the process may have confined it already and says so with
// exactly "1"; any other value is no promise.
const bool confinedByEnv = [] {
  const char* v = std::getenv("NODRA_SANDBOX_CONFINED");
  return v != nullptr && std::string_view(v) == "1";
}();

bool applied = false;
std::vector<pendingPath> pending;

Error alreadyApplied() { return Error("the sandbox is already applied"); }

// Makes path and its missing parents; errors are left to the stat that follows.
void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      ::mkdir(path.substr(0, i).c_str(), 0750);
    }
  }
}

}  // namespace

uint64_t handledAccess(int abi) {
  if (abi <= 1) return 0x1fff;
  if (abi == 2) return 0x3fff;
  if (abi <= 4) return 0x7fff;
  return 0xffff;
}

uint64_t permsToAccess(std::string_view perms, bool isDir) {
  uint64_t access = 0;
  for (char c : perms) {
    switch (c) {
      case 'r':
        access |= kReadFile | (isDir ? kReadDir : 0);
        break;
      case 'w':
        access |= kWriteFile | kTruncate;
        break;
      case 'x':
        access |= kExecute;
        break;
      case 'c':
        // Directory rights even on a file: the kernel refuses such a rule,
        // which tells the caller the letters do not fit the path.
        access |= kRemoveDir | kRemoveFile | kMakeDir | kMakeReg | kMakeSock | kMakeFifo |
                  kMakeSym | kRefer;
        break;
      default:
        break;
    }
  }
  return access;
}

int landlockVersion() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? 0 : static_cast<int>(v);
}

Result<int> buildRuleset(int abi, std::span<const pendingPath> paths) {
  uint64_t handled = handledAccess(abi);
  rulesetAttr attr{handled, 0};
  long rs = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (rs < 0) return fail(Error::sys("landlock_create_ruleset", errno));
  int ruleset = static_cast<int>(rs);

  for (const auto& p : paths) {
    struct stat st;
    if (p.perms.find('c') != std::string::npos && ::stat(p.path.c_str(), &st) != 0) {
      makeDirs(p.path);
    }
    if (::stat(p.path.c_str(), &st) != 0) continue;
    uint64_t access = permsToAccess(p.perms, S_ISDIR(st.st_mode));
    if (access == 0) continue;
    int fd = ::open(p.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    pathBeneathAttr rule{access & handled, fd};
    long r = ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
    int err = errno;
    ::close(fd);
    if (r < 0) {
      ::close(ruleset);
      return fail(Error::sys("landlock_add_rule " + p.path, err));
    }
  }
  return ruleset;
}

Result<> Unveil(std::string_view path, std::string_view perms) {
  if (applied) return fail(alreadyApplied());
  pending.push_back({std::string(path), std::string(perms)});
  return {};
}

Result<> UnveilBlock() {
  if (confinedByEnv) {
    applied = true;
    return {};
  }
  if (applied) return fail(alreadyApplied());

  int abi = landlockVersion();
  if (abi == 0) {
    if (auto r = setNoNewPrivs(); !r) return r;
    applied = true;
    return {};
  }

  auto ruleset = buildRuleset(abi, pending);
  if (!ruleset) return fail(ruleset.error());
  if (auto r = setNoNewPrivs(); !r) {
    ::close(*ruleset);
    return r;
  }
  long r = psx_syscall3(SYS_landlock_restrict_self, *ruleset, 0, 0);
  int err = errno;
  ::close(*ruleset);
  if (r < 0) return fail(allThreadsErr("landlock_restrict_self", err));
  applied = true;
  return {};
}

bool isApplied() { return applied; }
size_t registeredPaths() { return pending.size(); }

}  // namespace nodra::sandbox
