// The relay's own name in a set: one A (and AAAA) record per live member.
// A member adds its address once it is announced, since only then is its
// address known to the set as its own: a member adding its record while
// another has not yet announced would take that one's record for a
// foreign one and refuse. An announcement made anew, after the lease was
// lost, adds it again (the janitor may have taken it off meanwhile).
#pragma once

#include <chrono>

#include "daemon/relayd.h"
#include "util/context.h"

namespace nodra {

namespace store {
class EtcdMember;
}  // namespace store

struct OwnNameTimes {
  std::chrono::milliseconds look{1000};    // how often the lease is looked at
  std::chrono::milliseconds retry{30000};  // after a failed pointing
};

// Runs until ctx ends, on the calling thread.
void keepOwnName(const relayd& d, store::EtcdMember& member, const Context& ctx,
                 OwnNameTimes times = {});

}  // namespace nodra
