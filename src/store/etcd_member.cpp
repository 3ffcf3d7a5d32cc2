#include "store/etcd_member.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "util/json.h"
#include "util/thread.h"
#include "util/time.h"

namespace nodra::store {
namespace {

using namespace std::chrono_literals;

// Long enough for three missed keep-alives and an etcd election; short
// enough that a dead member's address leaves the relay's name within
// seconds.
constexpr int64_t kLeaseSeconds = 10;
constexpr auto kKeepAliveEvery = 3s;
constexpr auto kKeepAliveLimit = 2500ms;
// A claim is made on the store's pool, which must not sit out etcd's whole
// time limit while etcd is away.
constexpr auto kClaimLimit = 3s;

Result<std::string> randomID() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("the random source failed");
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace

std::string EtcdMember::encodeClaim(const Claim& c) {
  Json j = Json::object();
  j["member"] = c.member;
  j["fingerprint"] = c.fingerprint;
  return writeJSON(j);
}

std::optional<EtcdMember::Claim> EtcdMember::decodeClaim(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  Claim c;
  if (!readString(*j, "member", c.member) || !readString(*j, "fingerprint", c.fingerprint) ||
      c.member.empty()) {
    return std::nullopt;
  }
  return c;
}

std::optional<EtcdMember::Announcement> EtcdMember::decodeAnnouncement(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  Announcement a;
  if (!readString(*j, "address", a.address) || !readString(*j, "address6", a.address6) ||
      !readString(*j, "forward", a.forward) || a.forward.empty()) {
    return std::nullopt;
  }
  return a;
}

Result<std::shared_ptr<EtcdMember>> EtcdMember::Start(std::shared_ptr<const EtcdState> etcd,
                                                      Announcement announcement) {
  auto id = randomID();
  if (!id) return fail(id.error());
  std::shared_ptr<EtcdMember> m(new EtcdMember(std::move(etcd), std::move(announcement), *id));
  EtcdMember* raw = m.get();
  auto started = spawnThread([raw] { raw->run(); });
  if (!started) return fail(started.error());
  return m;
}

EtcdMember::~EtcdMember() { Stop(); }

void EtcdMember::Stop() {
  ctx_.cancel();
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [&] { return done_; });
}

int64_t EtcdMember::lease() {
  std::lock_guard lock(mu_);
  return lease_;
}

Result<> EtcdMember::join() {
  auto lease = etcd_->client().LeaseGrant(ctx_, kLeaseSeconds);
  if (!lease) return fail(lease.error());
  Json j = Json::object();
  j["address"] = announcement_.address;
  if (!announcement_.address6.empty()) j["address6"] = announcement_.address6;
  j["forward"] = announcement_.forward;
  j["since"] = Time::now().utc().rfc3339();
  etcd::TxnRequest txn;
  txn.success.emplace_back(
      etcd::PutRequest{.key = key("members/" + id_), .value = writeJSON(j), .lease = lease->id});
  // Without a lease: a record that holds one of these addresses stays the
  // set's own after this relay is gone.
  for (const std::string& address : {announcement_.address, announcement_.address6}) {
    if (!address.empty()) {
      txn.success.emplace_back(etcd::PutRequest{.key = key("addresses/" + address), .value = id_});
    }
  }
  if (auto done = etcd_->client().Txn(ctx_, txn); !done) return fail(done.error());
  {
    std::lock_guard lock(mu_);
    lease_ = lease->id;
  }
  return reclaim();
}

Result<> EtcdMember::reclaim() {
  std::vector<std::pair<std::string, std::string>> pending;
  int64_t lease;
  {
    std::lock_guard lock(mu_);
    lease = lease_;
    for (const auto& [name, claim] : claims_) {
      if (claim.second == 0) pending.emplace_back(name, claim.first);
    }
  }
  for (const auto& [name, fp] : pending) {
    const std::string owner = key("owners/" + name);
    etcd::TxnRequest txn;
    txn.compare.push_back(etcd::Compare::Version(owner, 0));
    txn.success.emplace_back(
        etcd::PutRequest{.key = owner, .value = encodeClaim({id_, fp}), .lease = lease});
    auto done = etcd_->client().Txn(ctx_, txn);
    if (!done) return fail(done.error());
    // Taken meanwhile: the nodra has moved on, and the claim stays unmade;
    // the session learns it from the claim it sees there.
    if (!done->succeeded) continue;
    std::lock_guard lock(mu_);
    if (auto it = claims_.find(name);
        it != claims_.end() && it->second == std::pair{fp, int64_t{0}}) {
      it->second.second = done->header.revision;
    }
  }
  return {};
}

Result<int64_t> EtcdMember::claim(const std::string& name, const std::string& fingerprint) {
  int64_t lease;
  {
    std::lock_guard lock(mu_);
    claims_[name] = {fingerprint, 0};
    lease = lease_;
  }
  if (lease == 0) return fail("this relay has no lease in etcd yet");
  auto put = etcd_->client().Put(
      ctx_.withTimeout(kClaimLimit),
      etcd::PutRequest{
          .key = key("owners/" + name), .value = encodeClaim({id_, fingerprint}), .lease = lease});
  if (!put) {
    if (put.error().is(etcd::Status::NotFound)) {
      // The lease has ended: the keeper grants a new one and claims again.
      std::lock_guard lock(mu_);
      if (lease_ == lease) lease_ = 0;
    }
    return fail(put.error());
  }
  std::lock_guard lock(mu_);
  if (auto it = claims_.find(name); it != claims_.end() && it->second.first == fingerprint) {
    it->second.second = put->header.revision;
  }
  return put->header.revision;
}

void EtcdMember::release(const std::string& name, int64_t revision) {
  {
    std::lock_guard lock(mu_);
    auto it = claims_.find(name);
    if (it == claims_.end() || it->second.second != revision) return;
    claims_.erase(it);
  }
  if (revision == 0) return;
  const std::string owner = key("owners/" + name);
  etcd::TxnRequest txn;
  txn.compare.push_back(etcd::Compare::Mod(owner, revision));
  txn.success.emplace_back(etcd::DeleteRequest{.key = owner});
  // Not answered: the claim goes with the lease, or the next session's
  // claim overwrites it.
  (void)etcd_->client().Txn(ctx_.withTimeout(kClaimLimit), txn);
}

void EtcdMember::run() {
  while (!ctx_.done()) {
    int64_t lease;
    {
      std::lock_guard lock(mu_);
      lease = lease_;
    }
    if (lease == 0) {
      // etcd away: the copy of the records says so; this only tries again.
      if (!join()) ctx_.sleep(1s);
      continue;
    }
    if (!ctx_.sleep(kKeepAliveEvery)) break;
    auto ttl = etcd_->client().LeaseKeepAlive(ctx_.withTimeout(kKeepAliveLimit), lease);
    if (ttl && *ttl == 0) {
      // Cut off longer than the lease's life: everything it held is gone.
      std::lock_guard lock(mu_);
      if (lease_ == lease) lease_ = 0;
      for (auto& [name, claim] : claims_) claim.second = 0;
    } else if (ttl) {
      (void)reclaim();  // claims made while etcd was away
    }
  }
  int64_t lease;
  {
    std::lock_guard lock(mu_);
    lease = lease_;
  }
  if (lease != 0) (void)etcd_->client().LeaseRevoke(Context().withTimeout(2s), lease);
  // Notified under the lock: once Stop sees done_, this object may go.
  std::lock_guard lock(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

}  // namespace nodra::store
