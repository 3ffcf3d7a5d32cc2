// The daemon object: the configuration, the Cloudflare client of the
// configured token, the store and the logger, plus the relay's current
// certificate. It points nodras' names (and the relay's own) at this machine
// with A and AAAA records, and takes them away again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "conf/conf.h"
#include "dns/cloudflare.h"
#include "relay/certificate.h"
#include "store/store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/time.h"

namespace nodra {

// The relay's certificate chain with its private key, parsed once, as the
// relay server's handshakes take it.
using RelayCert = relay::TlsCertificate;

struct relayd {
  Config cfg;
  // The token of cfg.TokenFile, for names and the relay's own certificate.
  // Never changed once made: tasks copy it (cfFor, challengeSolver).
  Cloudflare cf;
  Store store;  // on cfg.StateDir, with the system clock
  Logger logger;
  std::chrono::nanoseconds poll{0};  // zero: the ACME client's default interval
  std::function<Time()> now;

  // This relay's ID in a set (set before the server starts; empty alone or
  // until then). In a set, records holding any member's address are the
  // set's own: a name is moved to this member's address, and the relay's
  // own name holds every member's.
  std::string member;

  std::mutex mu;                          // guards cert and expires
  std::shared_ptr<const RelayCert> cert;  // none until the first one is loaded or obtained
  Time expires;

  // Makes name's A record (and AAAA record, with Address6) point at the
  // relay; records already there are kept. When the AAAA record fails, the A
  // record goes again, so a name is never half pointed. Fails with the
  // client's error, or with the advice of noZone.
  Result<> Point(const Context& ctx, std::string_view name) const;
  // Takes away name's records that hold the relay's addresses (both types
  // are tried); records pointing elsewhere stay. Returns the first failure.
  Result<> Unpoint(const Context& ctx, std::string_view name) const;

  // The client for name: one with the token of its domain, when the store has
  // one, else cf.
  Cloudflare cfFor(std::string_view name) const;
};

// Builds the daemon object without touching the network. Fails with "the
// Cloudflare token: CAUSE" when the token file cannot be read.
Result<std::shared_ptr<relayd>> newRelayd(const Logger& logger, const Config& cfg);

// The addresses of type ("A" or "AAAA") among addresses.
std::vector<std::string> ofType(std::string_view type, const std::vector<std::string>& addresses);

// Turns a "sees no zone" failure for name into advice on which domain token
// to add; any other outcome comes back unchanged.
Result<> noZone(std::string_view name, Result<> outcome);

// For the commands that take nodras away or hold them: takes away the
// records of every listed nodra whose name was pointed at the relay, each
// within 60 seconds, and writes "The record of NAME could not be taken away:
// CAUSE\n" to out for each one that fails. It never fails itself.
void unpointAll(const Logger& logger, const std::function<void(std::string_view)>& out,
                const std::vector<Nodra>& nodras, const Config& cfg);

}  // namespace nodra
