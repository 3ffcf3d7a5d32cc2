// The janitor of a set of relays: one live member (the holder of
// locks/janitor) tidies the DNS records a dead member leaves behind. Its
// addresses come off the relay's own name at once; names whose records it
// pointed last and that no member holds now lose their records a while
// later, once their nodras had the time to come back at another member
// (which points them anew).
//
// A member whose announcement went but which still answers at its forward
// address is cut off from etcd, not dead: its records stay.
#pragma once

#include <chrono>

#include "daemon/relayd.h"
#include "util/context.h"

namespace nodra {

namespace store {
class EtcdMirror;
class EtcdMember;
}  // namespace store

struct JanitorTimes {
  std::chrono::milliseconds round{5000};    // between two looks at the copy
  std::chrono::milliseconds grace{120000};  // a dead member's names wait this long
  std::chrono::milliseconds probe{5000};    // the check that it is really gone
  // A member found alive, cut off from etcd, is checked again after this
  // long: each check counts as a bad connection over there.
  std::chrono::milliseconds recheck{60000};
};

// Runs until ctx ends, on the calling thread.
void runJanitor(const relayd& d, const store::EtcdMirror& mirror, store::EtcdMember& member,
                const Context& ctx, JanitorTimes times = {});

}  // namespace nodra
