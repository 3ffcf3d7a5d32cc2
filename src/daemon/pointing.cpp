// Name pointing: A and AAAA records at Cloudflare that make a name resolve to
// this relay, made and taken away with the token of the name's domain.
#include <fmt/format.h>

#include "daemon/relayd.h"
#include "identity/identity.h"
#include "store/etcd_state.h"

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

std::vector<std::string> ofType(std::string_view type, const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const std::string& a : addresses) {
    if ((a.find(':') != std::string::npos) == (type == "AAAA")) out.push_back(a);
  }
  return out;
}

Result<> relayd::Point(const Context& ctx, std::string_view name) const {
  Cloudflare c = cfFor(name);
  const bool ownName = CleanName(name) == CleanName(cfg.Name);
  std::vector<std::string> ours;
  if (store.Etcd) {
    auto set = store.Etcd->setAddresses();
    if (!set) return fail(set.error());
    ours = std::move(*set);
  }
  auto point = [&](std::string_view type, const std::string& address) -> Result<> {
    if (!store.Etcd) return c.SetAddress(ctx, name, type, address);
    if (ownName) return c.AddAddress(ctx, name, type, address, ofType(type, ours));
    return c.MoveAddress(ctx, name, type, address, ofType(type, ours));
  };
  if (auto r = point("A", cfg.Address); !r) return noZone(name, r);
  if (!cfg.Address6.empty()) {
    if (auto r = point("AAAA", cfg.Address6); !r) {
      // Never leave a name half pointed, even when its A record was there before.
      (void)c.RemoveAddress(ctx, name, "A", cfg.Address);
      return noZone(name, r);
    }
  }
  // Written after the records, whoever wrote before: the member holding the
  // session sees a later move of another member and points again.
  if (store.Etcd && !ownName && !member.empty()) {
    if (auto r = store.Etcd->notePointed(CleanName(name), member); !r) return r;
  }
  logger.log("{} points at this relay", name);
  return {};
}

Result<> relayd::Unpoint(const Context& ctx, std::string_view name) const {
  Cloudflare c = cfFor(name);
  // In a set a nodra's name loses the records of every member; the relay's
  // own name only this member's.
  std::vector<std::string> mine = {cfg.Address};
  if (!cfg.Address6.empty()) mine.push_back(cfg.Address6);
  const bool ownName = CleanName(name) == CleanName(cfg.Name);
  std::vector<std::string> gone = mine;
  if (store.Etcd && !ownName) {
    auto set = store.Etcd->setAddresses();
    if (!set) return fail(set.error());
    gone.insert(gone.end(), set->begin(), set->end());
  }
  Result<> a = c.RemoveAddresses(ctx, name, "A", ofType("A", gone));
  Result<> aaaa;
  if (!ofType("AAAA", gone).empty())
    aaaa = c.RemoveAddresses(ctx, name, "AAAA", ofType("AAAA", gone));
  if (!a) return a;
  if (!aaaa) return aaaa;
  if (store.Etcd && !ownName) {
    if (auto r = store.Etcd->notePointed(CleanName(name), ""); !r) return r;
  }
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
