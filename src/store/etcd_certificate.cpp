// The set's one certificate in etcd, the lock under which one member orders
// it, and the janitor's lock.
#include <fmt/format.h>

#include "store/etcd_state.h"
#include "util/json.h"

namespace nodra::store {

std::string EtcdState::encodeCertificate(const SharedCertificate& c) {
  Json j;
  j["chain"] = c.chain;
  j["key"] = c.key;
  return writeJSON(j);
}

// Anything but an object with non-empty chain and key strings yields nullopt.
std::optional<EtcdState::SharedCertificate> EtcdState::decodeCertificate(std::string_view value) {
  auto j = parseJSON(value);
  SharedCertificate c;
  if (!j || !j->is_object() || !readString(*j, "chain", c.chain) || !readString(*j, "key", c.key) ||
      c.chain.empty() || c.key.empty()) {
    return std::nullopt;
  }
  return c;
}

Result<std::optional<EtcdState::SharedCertificate>> EtcdState::certificate() const {
  const std::string key = prefix_ + "certificate";
  auto got = client_->Range(Context(), {.key = key});
  if (!got) return unreachable(got.error());
  // No key yet is an empty result, not a failure; only a value that does not decode fails.
  if (got->kvs.empty()) return std::optional<SharedCertificate>();
  auto c = decodeCertificate(got->kvs.front().value);
  if (!c) return fail(fmt::format("etcd key {}: not a certificate with its key", key));
  return std::optional(std::move(*c));
}

// The lock key is put only if it does not exist (create revision 0), under a fresh lease of ttl,
// so a holder that dies loses it. When the put does not happen, or no answer comes, the lease is
// revoked at once; a lock held elsewhere gives an empty result. The transaction's revision is the
// lock key's create revision, which later calls compare against.
Result<std::optional<EtcdState::CertificateLock>> EtcdState::lockCertificate(
    const std::string& who, std::chrono::seconds ttl) const {
  auto lease = client_->LeaseGrant(Context(), ttl.count());
  if (!lease) return unreachable(lease.error());
  const std::string key = prefix_ + "locks/certificate";
  etcd::TxnRequest txn;
  txn.compare.push_back(etcd::Compare::Create(key, 0));
  txn.success.emplace_back(etcd::PutRequest{.key = key, .value = who, .lease = lease->id});
  auto done = client_->Txn(Context(), txn);
  if (!done || !done->succeeded) (void)client_->LeaseRevoke(Context(), lease->id);
  if (!done) return unreachable(done.error());
  if (!done->succeeded) return std::optional<CertificateLock>();
  return std::optional(CertificateLock{.revision = done->header.revision, .lease = lease->id});
}

Result<> EtcdState::storeCertificate(const SharedCertificate& c,
                                     const CertificateLock& lock) const {
  const std::string key = prefix_ + "locks/certificate";
  etcd::PutRequest put{.key = prefix_ + "certificate", .value = encodeCertificate(c)};
  etcd::TxnRequest txn;
  // A matching create revision means the lock key is still the one this lock made, so the put and
  // the lock's delete go together.
  txn.compare.push_back(etcd::Compare::Create(key, lock.revision));
  txn.success = {put, etcd::DeleteRequest{.key = key}};
  // A lock lost meanwhile (its lease ran out) is another's now: the
  // certificate is stored all the same, since it is as good as any.
  txn.failure = {put};
  auto done = client_->Txn(Context(), txn);
  (void)client_->LeaseRevoke(Context(), lock.lease);
  if (!done) return unreachable(done.error());
  return {};
}

// Deletes the lock only while it is still this one's; answers are ignored, and revoking the lease
// removes the key anyway if the delete did not happen.
void EtcdState::unlockCertificate(const CertificateLock& lock) const {
  const std::string key = prefix_ + "locks/certificate";
  etcd::TxnRequest txn;
  txn.compare.push_back(etcd::Compare::Create(key, lock.revision));
  txn.success.emplace_back(etcd::DeleteRequest{.key = key});
  (void)client_->Txn(Context(), txn);
  (void)client_->LeaseRevoke(Context(), lock.lease);
}

// Takes the janitor lock under the member's lease when it is free; otherwise the failure branch
// reads the key, and the result is true only when it already names this member under this same
// lease, so a holder calling again keeps getting true.
Result<bool> EtcdState::holdJanitor(const std::string& member, int64_t lease) const {
  const std::string key = prefix_ + "locks/janitor";
  etcd::TxnRequest txn;
  txn.compare.push_back(etcd::Compare::Create(key, 0));
  txn.success.emplace_back(etcd::PutRequest{.key = key, .value = member, .lease = lease});
  txn.failure.emplace_back(etcd::RangeRequest{.key = key});
  auto done = client_->Txn(Context(), txn);
  if (!done) return unreachable(done.error());
  if (done->succeeded) return true;
  if (done->responses.size() != 1) return fail("etcd: an answer of the wrong kind");
  auto* held = std::get_if<etcd::RangeResponse>(&done->responses[0]);
  return held != nullptr && !held->kvs.empty() && held->kvs[0].value == member &&
         held->kvs[0].lease == lease;
}

}  // namespace nodra::store
