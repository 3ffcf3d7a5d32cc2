// serve: the relay service, from start-up to an orderly stop on SIGTERM or
// SIGINT.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/listen.h"
#include "cli/run.h"
#include "cli/signals.h"
#include "daemon/certificate.h"
#include "daemon/janitor.h"
#include "daemon/own_name.h"
#include "daemon/relayd.h"
#include "metrics/endpoint.h"
#include "metrics/page.h"
#include "relay/server.h"
#include "sandbox/sandbox.h"
#include "store/etcd_member.h"
#include "store/etcd_mirror.h"
#include "util/thread.h"

namespace nodra {
namespace {

using namespace std::chrono_literals;

// The daemon as the relay server sees it.
class DaemonRecords : public relay::Records {
 public:
  explicit DaemonRecords(std::shared_ptr<relayd> d) : d_(std::move(d)) {}
  Result<> Point(const Context& ctx, const std::string& name) override {
    return d_->Point(ctx, name);
  }
  Result<> Unpoint(const Context& ctx, const std::string& name) override {
    return d_->Unpoint(ctx, name);
  }

 private:
  std::shared_ptr<relayd> d_;
};

// The end of a serve that ran the server. Close may still be waiting for
// spliced pairs on another thread, and the server's threads still run, so
// the process ends here instead of unwinding under them; its end closes
// every connection that is still open.
[[noreturn]] void endProcess() {
  std::fflush(nullptr);
  _exit(0);
}

// The metrics page. The joined nodras are counted from the set's copy, or
// from state.json (whose unchanged file is not parsed again).
std::string page(const relay::Server& server, relayd& d) {
  metrics::Readings r;
  r.nodrasConnected = server.connected();
  if (server.Mirror) {
    r.nodrasJoined = server.Mirror->nodraCount();
  } else {
    size_t joined = 0;
    if (d.store.read([&](const State& s) { joined = s.Nodras.size(); })) r.nodrasJoined = joined;
  }
  std::lock_guard lock(d.mu);
  if (d.cert) r.certificateExpiry = d.expires.unixSeconds();
  return metrics::renderPage(r);
}

}  // namespace

Result<> serve(const Logger& log, const Config& conf) {
  auto daemon = newRelayd(log, conf);
  if (!daemon) return fail(daemon.error());
  std::shared_ptr<relayd> d = *daemon;

  auto signals = StopOnSignals::bind(Context());
  if (!signals) return fail(signals.error());
  const Context stop = (*signals)->context();

  if (!startUntil(*d, stop, 60s)) return {};

  auto listener = listenTCP(conf.Listen);
  if (!listener) return fail(listener.error());
  std::optional<int> metricsListener;
  if (!conf.Metrics.empty()) {
    auto m = listenTCP(conf.Metrics);
    if (!m) return fail(Error::wrap("the metrics: ", m.error()));
    metricsListener = *m;
  }

  sandbox::applySandbox(log, conf);

  // Lives until the process ends (see endProcess).
  auto* server = new relay::Server();
  auto* records = new DaemonRecords(d);
  server->Name = conf.Name;
  server->Certificate = [d](std::string_view) { return certificate(*d); };
  server->Store = d->store;
  if (d->store.Etcd) {
    auto told = [&log](const std::optional<Error>& fault) {
      if (fault) {
        log.warn("{}; connected nodras stay served, joins and changes wait for it",
                 fault->message());
      } else {
        log.log("etcd answers again");
      }
    };
    auto mirror = store::EtcdMirror::Start(d->store.Etcd, told);
    if (!mirror) return fail(mirror.error());
    server->Mirror = *mirror;
    // A certificate another member ordered becomes this one's too.
    (*mirror)->watchCertificate([d](const std::string& value) { adoptSetCertificate(*d, value); });
    const std::string port = conf.Listen.substr(conf.Listen.rfind(':') + 1);
    auto member = store::EtcdMember::Start(
        d->store.Etcd, {conf.Address, conf.Address6, conf.Address + ":" + port});
    if (!member) return fail(member.error());
    server->Member = *member;
    d->member = (*member)->id();
    auto janitor =
        spawnThread([d, m = *mirror, me = *member, stop] { runJanitor(*d, *m, *me, stop); });
    if (!janitor) return fail(janitor.error());
    auto ownName = spawnThread([d, me = *member, stop] { keepOwnName(*d, *me, stop); });
    if (!ownName) return fail(ownName.error());
  }
  server->Records = records;
  server->Logger = &log;
  if (metricsListener) {
    auto endpoint =
        metrics::Endpoint::Start(*metricsListener, [server, d] { return page(*server, *d); });
    if (!endpoint) return fail(Error::wrap("the metrics: ", endpoint.error()));
    endpoint->release();  // serves until the process ends
    log.log("metrics at http://{}/metrics", conf.Metrics);
  }

  auto renewal = spawnThread([d, stop] { renew(*d, stop, 12h); });
  if (!renewal) log.warn("the renewal task could not start: {}", renewal.error().message());
  auto closer = spawnThread([server, stop] {
    while (stop.sleep(24h)) {
    }
    server->Close();
  });
  if (!closer) return fail(closer.error());

  log.log("nodra-relay {}: {}, on {}", kVersion, conf.Name, conf.Listen);
  Result<> served = server->Serve(*listener);
  if (!served && !relay::isClosedListener(served.error())) return fail(served.error());
  // The set sees this relay gone at once, not when its lease runs out.
  if (server->Member) server->Member->Stop();
  endProcess();
}

Result<> serveCmd(Env& env, std::span<const std::string>) { return serve(env.log, env.conf); }

}  // namespace nodra
