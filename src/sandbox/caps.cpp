// Giving up Linux capabilities on every thread.
#include <fmt/format.h>
#include <linux/capability.h>
#include <sys/psx_syscall.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "sandbox/internal.h"
#include "sandbox/sandbox.h"

namespace nodra::sandbox {

// Reduces every thread's capabilities to the numbers in keep. It reads the current sets with
// capget, masks the first 32-bit word's sets with keep, leaves the second word zero, and writes
// the result to all threads through libpsx.
Result<> DropTo(std::span<const int> keep) {
  uint32_t mask = 0;
  for (int n : keep) {
    if (n >= 32) return fail(fmt::format("capability {} is outside the first word", n));
    if (n >= 0) mask |= 1U << n;
  }

  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) < 0) return fail(Error::sys("capget", errno));
  // With nothing permitted there is nothing to drop, so capset is skipped.
  if (data[0].permitted == 0 && data[1].permitted == 0) return {};

  // next starts zeroed, so capabilities numbered 32 and up are always cleared; keep {10} gives
  // mask 0x400, which keeps capability 10 only where it was already permitted.
  __user_cap_data_struct next[2] = {};
  next[0].effective = data[0].permitted & mask;
  next[0].permitted = data[0].permitted & mask;
  next[0].inheritable = data[0].inheritable & mask;
  // capset with libcap's cap_set_proc would change the calling thread only.
  if (psx_syscall3(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(next), 0) <
      0) {
    return fail(allThreadsErr("capset", errno));
  }
  return {};
}

}  // namespace nodra::sandbox
