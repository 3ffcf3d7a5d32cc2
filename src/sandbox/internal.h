// The sandbox's pieces behind its small public interface, shared by its own
// files and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nodra::sandbox {

// Landlock file-system rights. Spelled out here because the installed kernel
// headers predate the later ABI versions' rights.
inline constexpr uint64_t kExecute = 1ULL << 0;
inline constexpr uint64_t kWriteFile = 1ULL << 1;
inline constexpr uint64_t kReadFile = 1ULL << 2;
inline constexpr uint64_t kReadDir = 1ULL << 3;
inline constexpr uint64_t kRemoveDir = 1ULL << 4;
inline constexpr uint64_t kRemoveFile = 1ULL << 5;
inline constexpr uint64_t kMakeChar = 1ULL << 6;
inline constexpr uint64_t kMakeDir = 1ULL << 7;
inline constexpr uint64_t kMakeReg = 1ULL << 8;
inline constexpr uint64_t kMakeSock = 1ULL << 9;
inline constexpr uint64_t kMakeFifo = 1ULL << 10;
inline constexpr uint64_t kMakeBlock = 1ULL << 11;
inline constexpr uint64_t kMakeSym = 1ULL << 12;
inline constexpr uint64_t kRefer = 1ULL << 13;
inline constexpr uint64_t kTruncate = 1ULL << 14;
inline constexpr uint64_t kIoctlDev = 1ULL << 15;

struct pendingPath {
  std::string path;
  std::string perms;
};

// The rights a ruleset handles on a kernel of that Landlock ABI version.
uint64_t handledAccess(int abi);
// The rights the letters grant on a directory or a file.
uint64_t permsToAccess(std::string_view perms, bool isDir);
// The kernel's Landlock ABI version; 0 without Landlock.
int landlockVersion();
// A ruleset for that ABI version with one rule per usable path; the caller
// owns the descriptor. Errors: "landlock_create_ruleset: %w",
// "landlock_add_rule PATH: %w".
Result<int> buildRuleset(int abi, std::span<const pendingPath> paths);

// no_new_privs on every thread; the all-threads error of
// "prctl(PR_SET_NO_NEW_PRIVS)", also when a thread out of reach was missed.
Result<> setNoNewPrivs();
// The failure of an all-threads call named op with errnum.
Error allThreadsErr(std::string_view op, int errnum);

struct threadStatus {
  bool noNewPrivs = false;
  uint64_t capPrm = 0;  // permitted capabilities, one bit each
};
// Every thread's status as /proc/self/task shows it, threads whose file
// cannot be read left out; nullopt when /proc/self/task cannot be listed.
std::optional<std::vector<threadStatus>> readThreads();

// The module's state, for the report.
bool isApplied();
size_t registeredPaths();

}  // namespace nodra::sandbox
