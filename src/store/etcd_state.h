// The records of a set of relays in etcd. Every key lies under the set's
// prefix P:
//
//   groups/<id>                   a group
//   groups/<id>/nodras/<fp>       a nodra of that group
//   groups/<id>/codes/<hash>      a join code for that group (under a lease)
//   names/<name>                  the fingerprint that claims the name
//   fingerprints/<fp>             the group that holds the fingerprint
//   codes/<hash>                  the group that holds the code (under a lease)
//   domains/<domain>              that domain's Cloudflare token
//   removals                      put by every change that deletes a record
//
// A group's records lie under groups/<id>/, so removing a group is one
// delete of that range, however large. The index keys are claims, checked
// against the record they lead to: a group's removal leaves its claims
// behind, and the next change of that name or fingerprint replaces them.
//
// A change reads the keys its scope names (and those the index keys lead
// to) at one revision, runs the store's step on what it read, and writes the
// difference in one transaction that compares the revision of every key it
// read: it holds only if none changed meanwhile, else the change starts over.
// etcd's compare over a range cannot see a key that went away, so a change
// that read whole ranges also compares removals.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conf/conf.h"
#include "etcd/client.h"
#include "store/store.h"
#include "util/error.h"

namespace nodra::store {

// The kind (Error::isKind) of every failure to talk to etcd, as opposed to
// an operation's own refusal or a record that does not read.
inline constexpr std::string_view kEtcdFault = "etcd";

// What etcd or the way to it said: marked, so that a relay can tell the
// nodra that etcd is away rather than pass on the cause.
inline std::unexpected<Error> unreachable(Error e) {
  return fail(std::move(e).tagged(std::string(kEtcdFault)));
}

class EtcdState {
 public:
  EtcdState(std::shared_ptr<etcd::Client> client, std::string prefix)
      : client_(std::move(client)), prefix_(std::move(prefix)) {}

  // Reads etcd_ca, etcd_cert and etcd_key, which then stay in memory (so a
  // relay reads them before its sandbox), and makes the client. Errors:
  // "the etcd certificate: ..." and the client's.
  static Result<std::shared_ptr<const EtcdState>> Open(const Config& conf);

  Result<> change(const Scope& scope, const Store::Step& step) const;
  Result<> look(const Scope& scope, const Store::Look& look) const;

  // Domain tokens, by clean domain.
  Result<> putDomain(const std::string& domain, std::string_view token) const;
  // Whether there was a token to delete.
  Result<bool> deleteDomain(const std::string& domain) const;
  Result<std::vector<std::string>> domains() const;
  // The token of the longest of the domains given that has one.
  Result<DomainToken> tokenOfLongest(const std::vector<std::string>& domains) const;

  // Who is connected anywhere in the set: the names some member claims,
  // stamped now. Stamped with no time at all (so that it reads as stale)
  // when no member is announced, since then nobody is there to say.
  Result<NowReport> presence() const;

  // Every address a member of the set has announced, live or gone: a DNS
  // record holding one of them is the set's own.
  Result<std::vector<std::string>> setAddresses() const;
  // Notes whose address name's records hold now (points/<name>), or that
  // they hold none (member empty).
  Result<> notePointed(const std::string& name, const std::string& member) const;
  // Deletes points/<name> only while it still names member, so that a
  // later pointing by another member stands.
  Result<> forgetPointedBy(const std::string& name, const std::string& member) const;

  // The set's one certificate (key "certificate"): its chain and private
  // key, as PEM.
  struct SharedCertificate {
    std::string chain;
    std::string key;
  };
  // The certificate stored for the set, or nullopt when none is. Errors:
  // etcd's, and "etcd key KEY: ..." for a value that does not read.
  Result<std::optional<SharedCertificate>> certificate() const;
  // The value's text, and what reads it (nullopt when it does not).
  static std::string encodeCertificate(const SharedCertificate& c);
  static std::optional<SharedCertificate> decodeCertificate(std::string_view value);
  // The right to order the set's certificate (locks/certificate), held by
  // who under a lease of its own that ends after ttl: a holder that dies
  // frees it then. nullopt while another holds it.
  struct CertificateLock {
    int64_t revision = 0;
    int64_t lease = 0;
  };
  Result<std::optional<CertificateLock>> lockCertificate(const std::string& who,
                                                         std::chrono::seconds ttl) const;
  // Stores c as the set's certificate, and frees the lock if it is still
  // the one taken.
  Result<> storeCertificate(const SharedCertificate& c, const CertificateLock& lock) const;
  // Frees the lock without storing anything (its lease goes with it).
  void unlockCertificate(const CertificateLock& lock) const;

  // Whether member holds the janitor's lock (locks/janitor) under its
  // lease, taking it when nobody holds it.
  Result<bool> holdJanitor(const std::string& member, int64_t lease) const;

  etcd::Client& client() const { return *client_; }
  const std::string& prefix() const { return prefix_; }

  // For tests: runs between a change's step and its commit, so that another
  // writer can be put exactly there.
  void interposeBeforeCommit(std::function<void()> fn) { beforeCommit_ = std::move(fn); }

 private:
  std::shared_ptr<etcd::Client> client_;
  std::string prefix_;
  std::function<void()> beforeCommit_;
};

// The store that conf asks for: in etcd when it names endpoints, else on
// state.json in its state directory. Either way now.json is local.
Result<Store> openStore(const Config& conf);

}  // namespace nodra::store
