// Confinement of the service: paths are registered with permission letters,
// then one call blocks the rest of the file system (Landlock), sets
// no_new_privs, and a second call gives up capabilities. Every change reaches
// every thread of the process. The state is process-wide and unlocked: it is
// used from the start-up task only, before the server's threads exist.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "conf/conf.h"
#include "util/error.h"
#include "util/log.h"

namespace nodra::sandbox {

// Records path with letters from "rwxc" (read, write, execute, create and
// remove; other characters are ignored) for the next UnveilBlock. Neither is
// checked here. Fails only with "the sandbox is already applied".
Result<> Unveil(std::string_view path, std::string_view perms);

// Sets no_new_privs and confines the file system to the registered paths, on
// every thread. On a kernel without Landlock only no_new_privs is set. When
// the process was started with NODRA_SANDBOX_CONFINED=1 it only records that
// the sandbox is in force. Errors: "the sandbox is already applied",
// "landlock_create_ruleset: %w", "landlock_add_rule PATH: %w" (nothing is
// applied then, no_new_privs included), and the all-threads errors of
// "prctl(PR_SET_NO_NEW_PRIVS)" and "landlock_restrict_self".
Result<> UnveilBlock();

// Reduces every thread's capabilities to those numbered in keep (negative
// numbers are ignored); the bounding and ambient sets stay. Errors:
// "capability N is outside the first word", "capget: %w", and the
// all-threads error of "capset".
Result<> DropTo(std::span<const int> keep);

// What is in force, as /proc/self/task shows it for every thread, e.g.
// "landlock abi 7, 7 paths, no_new_privs on 4 of 4 threads, 0 capabilities".
std::string Applied();

// Loads the local time zone now; once confined the zone files are unreadable.
void PreloadTimezone();

// The service's confinement, once the listening socket is open: time zone
// and trusted roots loaded, the state directory and the few system files the
// service reads registered, the block applied, all capabilities dropped, and
// the report logged. Failures are logged as warnings; it never stops the
// service.
void applySandbox(const Logger& log, const Config& conf);

}  // namespace nodra::sandbox
