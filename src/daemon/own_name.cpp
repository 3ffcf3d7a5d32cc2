#include "daemon/own_name.h"

#include "store/etcd_member.h"
#include "store/etcd_state.h"

namespace nodra {

void keepOwnName(const relayd& d, store::EtcdMember& member, const Context& ctx,
                 OwnNameTimes times) {
  int64_t pointedUnder = 0;  // the lease of the announcement last pointed for
  int64_t warnedUnder = 0;
  while (ctx.sleep(times.look)) {
    const int64_t lease = member.lease();
    if (lease == 0 || lease == pointedUnder) continue;
    Context step = ctx.withTimeout(std::chrono::minutes(2));
    auto r = d.Point(step, d.cfg.Name);
    step.cancel();
    if (r) {
      pointedUnder = lease;
      continue;
    }
    if (ctx.done()) return;
    // etcd away has its own warning, and its return is soon seen here.
    if (r.error().isKind(store::kEtcdFault)) continue;
    if (warnedUnder != lease) {  // once per announcement, not at every try
      d.logger.warn("{} could not be pointed at this machine: {}", d.cfg.Name, r.error().message());
      warnedUnder = lease;
    }
    if (!ctx.sleep(times.retry)) return;
  }
}

}  // namespace nodra
