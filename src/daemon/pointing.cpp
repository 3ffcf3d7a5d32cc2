// Name pointing: A and AAAA records at Cloudflare that make a name resolve to
// this relay, made and taken away with the token of the name's domain.
#include <fmt/format.h>

#include "daemon/relayd.h"
#include "identity/identity.h"

namespace nodra {

using namespace std::chrono_literals;

Cloudflare relayd::cfFor(std::string_view name) const {
  DomainToken own = store.TokenFor(name);
  if (own.Token.empty()) return cf;
  // Made afresh per call and not kept: a token added or removed with the
  // domain command counts from the next record operation on.
  Cloudflare c;
  c.Token = own.Token;
  c.API = cf.API;
  c.Visible = cf.Visible;
  return c;
}

Result<> noZone(std::string_view name, Result<> outcome) {
  if (outcome || outcome.error().message().find("sees no zone") == std::string::npos) {
    return outcome;
  }
  std::string cleaned = CleanName(name);
  std::string domain(name);
  if (size_t last = cleaned.rfind('.'); last != std::string::npos) {
    size_t before = cleaned.rfind('.', last - 1);
    domain = last == 0 ? cleaned : cleaned.substr(before == std::string::npos ? 0 : before + 1);
  }
  return fail(fmt::format(
      "the relay has no Cloudflare token for {}'s domain; on the relay: nodra-relay domain add {}",
      name, domain));
}

Result<> relayd::Point(const Context& ctx, std::string_view name) const {
  Cloudflare c = cfFor(name);
  if (auto r = c.SetAddress(ctx, name, "A", cfg.Address); !r) return noZone(name, r);
  if (!cfg.Address6.empty()) {
    if (auto r = c.SetAddress(ctx, name, "AAAA", cfg.Address6); !r) {
      // Never leave a name half pointed, even when its A record was there before.
      (void)c.RemoveAddress(ctx, name, "A", cfg.Address);
      return noZone(name, r);
    }
  }
  logger.log("{} points at this relay", name);
  return {};
}

Result<> relayd::Unpoint(const Context& ctx, std::string_view name) const {
  Cloudflare c = cfFor(name);
  Result<> a = c.RemoveAddress(ctx, name, "A", cfg.Address);
  Result<> aaaa;
  if (!cfg.Address6.empty()) aaaa = c.RemoveAddress(ctx, name, "AAAA", cfg.Address6);
  if (!a) return a;
  if (!aaaa) return aaaa;
  logger.log("{} no longer points at this relay", name);
  return {};
}

void unpointAll(const Logger& logger, const std::function<void(std::string_view)>& out,
                const std::vector<Nodra>& nodras, const Config& cfg) {
  std::shared_ptr<relayd> d;
  for (const Nodra& n : nodras) {
    if (!n.Outside) continue;  // never pointed at the relay
    Result<> outcome;
    if (!d) {
      // Built on first need only, and tried again for the next nodra if it fails.
      auto built = newRelayd(logger, cfg);
      if (built) {
        d = *built;
      } else {
        outcome = fail(built.error());
      }
    }
    if (d) outcome = d->Unpoint(Context().withTimeout(60s), n.Name);
    if (!outcome) {
      out(fmt::format("The record of {} could not be taken away: {}\n", n.Name,
                      outcome.error().message()));
    }
  }
}

}  // namespace nodra
