/*
 * Keeps an in-memory copy of every key under the set's prefix: run, on its own thread, loads the
 * whole range with load and then follows a watch from the next revision, reloading after
 * compaction or a watch that ends. Each key goes through apply, which sorts it into owners,
 * addresses, the janitor, the certificate, points, members or nodra records and notes which names
 * and fingerprints changed. Changes go to the subscriber, a new certificate to its watcher, and
 * only then does advance move revision_, so waitFor callers see everything told. Readers take mu_
 * shared; only the run thread writes.
 */
#include "store/etcd_mirror.h"

#include <algorithm>

#include "store/etcd_member.h"
#include "store/records.h"
#include "util/thread.h"

namespace nodra::store {
namespace {

using namespace std::chrono_literals;

// For "groups/G/nodras/F", G and F.
std::optional<std::pair<std::string_view, std::string_view>> nodraKey(std::string_view rest) {
  // "groups/g1/nodras/ab12" gives ("g1", "ab12"); an empty group, a missing "/nodras/" or an empty
  // or slashed last part gives nullopt.
  if (!rest.starts_with("groups/")) return std::nullopt;
  rest.remove_prefix(7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view group = rest.substr(0, slash), tail = rest.substr(slash);
  if (!tail.starts_with("/nodras/")) return std::nullopt;
  tail.remove_prefix(8);
  if (tail.empty() || tail.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{group, tail};
}

}  // namespace

// The thread holds a raw pointer; the destructor's Stop waits for it to finish, so the object
// outlives it.
Result<std::shared_ptr<EtcdMirror>> EtcdMirror::Start(std::shared_ptr<const EtcdState> etcd,
                                                      OnHealth onHealth) {
  std::shared_ptr<EtcdMirror> m(new EtcdMirror(std::move(etcd), std::move(onHealth)));
  EtcdMirror* raw = m.get();
  auto started = spawnThread([raw] { raw->run(); });
  if (!started) return fail(started.error());
  return m;
}

EtcdMirror::~EtcdMirror() { Stop(); }

// Cancels the context and blocks until run has set done_.
void EtcdMirror::Stop() {
  ctx_.cancel();
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [&] { return done_; });
}

void EtcdMirror::subscribe(OnChange onChange) {
  std::lock_guard lock(subMu_);
  onChange_ = std::move(onChange);
}

// revision_ 0 means no load has finished, which fails rather than claiming the record is absent; a
// record that did not decode fails with its stored error.
Result<std::optional<Nodra>> EtcdMirror::byFingerprint(const std::string& fingerprint) const {
  std::shared_lock lock(mu_);
  if (revision_ == 0) return fail("the relay's copy of the set's records has not loaded yet");
  auto it = copy_.nodras.find(fingerprint);
  if (it == copy_.nodras.end()) return std::optional<Nodra>();
  if (!it->second.nodra) return fail(it->second.error);
  return it->second.nodra;
}

// True once the copy reflects at least revision; false when timeout passes first.
bool EtcdMirror::waitFor(int64_t revision, std::chrono::milliseconds timeout) const {
  std::shared_lock lock(mu_);
  return advanced_.wait_for(lock, timeout, [&] { return revision_ > 0 && revision_ >= revision; });
}

std::optional<EtcdMirror::Owner> EtcdMirror::ownerOf(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = copy_.owners.find(name);
  if (it == copy_.owners.end()) return std::nullopt;
  return it->second;
}

// A linear scan; the empty string when no claim holds fingerprint, the first name in order when
// several do.
std::string EtcdMirror::nameHeldBy(const std::string& fingerprint) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, owner] : copy_.owners) {
    if (owner.fingerprint == fingerprint) return name;
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> EtcdMirror::heldNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(copy_.owners.size());
  for (const auto& [name, owner] : copy_.owners) out.emplace_back(name, owner.fingerprint);
  return out;
}

std::string EtcdMirror::pointedBy(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = copy_.points.find(name);
  return it == copy_.points.end() ? "" : it->second;
}

std::optional<std::string> EtcdMirror::forwardAddressOf(const std::string& member) const {
  std::shared_lock lock(mu_);
  auto it = copy_.forwards.find(member);
  if (it == copy_.forwards.end()) return std::nullopt;
  return it->second;
}

// Falls back to members whose announcement has gone, so a departed member can still be reached by
// its last address.
std::optional<std::string> EtcdMirror::lastForwardAddressOf(const std::string& member) const {
  std::shared_lock lock(mu_);
  if (auto it = copy_.forwards.find(member); it != copy_.forwards.end()) return it->second;
  if (auto it = copy_.goneForwards.find(member); it != copy_.goneForwards.end()) return it->second;
  return std::nullopt;
}

std::string EtcdMirror::janitor() const {
  std::shared_lock lock(mu_);
  return copy_.janitor;
}

// Only members with a decodable announcement are live.
std::vector<std::string> EtcdMirror::liveMembers() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, forward] : copy_.forwards) out.push_back(id);
  return out;
}

std::map<std::string, std::vector<std::string>> EtcdMirror::addressesByMember() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [address, member] : copy_.addresses) out[member].push_back(address);
  return out;
}

std::vector<std::string> EtcdMirror::namesPointedBy(const std::string& member) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, by] : copy_.points) {
    if (by == member) out.push_back(name);
  }
  return out;
}

std::optional<size_t> EtcdMirror::nodraCount() const {
  std::shared_lock lock(mu_);
  if (revision_ == 0) return std::nullopt;
  return copy_.nodras.size();
}

// Keys outside the prefix are ignored, and a null value means the key was deleted. Owner and point
// keys report their name, nodra keys their fingerprint, and the certificate key a flag; addresses,
// members and the janitor report nothing.
void EtcdMirror::apply(Copy& copy, std::string_view key, const std::string* value, int64_t revision,
                       Changes& changes) const {
  const std::string& prefix = etcd_->prefix();
  if (!key.starts_with(prefix)) return;
  const std::string_view rest = key.substr(prefix.size());
  if (rest.starts_with("owners/")) {
    std::string name(rest.substr(7));
    std::optional<EtcdMember::Claim> claim;
    // A claim that does not decode counts as no claim.
    if (value != nullptr) claim = EtcdMember::decodeClaim(*value);
    if (claim) {
      copy.owners.insert_or_assign(name, Owner{claim->member, claim->fingerprint, revision});
    } else {
      copy.owners.erase(name);
    }
    changes.names.push_back(std::move(name));
    return;
  }
  if (rest.starts_with("addresses/")) {
    std::string address(rest.substr(10));
    if (value != nullptr) {
      copy.addresses.insert_or_assign(std::move(address), *value);
    } else {
      copy.addresses.erase(address);
    }
    return;
  }
  if (rest == "locks/janitor") {
    copy.janitor = value != nullptr ? *value : "";
    return;
  }
  if (rest == "certificate") {
    copy.certificate = value != nullptr ? *value : "";
    changes.certificate = true;
    return;
  }
  if (rest.starts_with("points/")) {
    std::string name(rest.substr(7));
    if (value != nullptr) {
      copy.points.insert_or_assign(name, *value);
    } else {
      copy.points.erase(name);
    }
    changes.names.push_back(std::move(name));
    return;
  }
  if (rest.starts_with("members/")) {
    std::string id(rest.substr(8));
    std::optional<EtcdMember::Announcement> a;
    if (value != nullptr) a = EtcdMember::decodeAnnouncement(*value);
    if (a) {
      copy.forwards.insert_or_assign(std::move(id), std::move(a->forward));
    } else if (auto it = copy.forwards.find(id); it != copy.forwards.end()) {
      copy.goneForwards.insert_or_assign(std::move(id), std::move(it->second));
      copy.forwards.erase(it);
    }
    return;
  }
  auto parts = nodraKey(rest);
  if (!parts) return;
  std::string fp(parts->second);
  if (value == nullptr) {
    // A record that moved to another group may be put before the old one
    // is seen to go: only the group's own record is forgotten.
    auto it = copy.nodras.find(fp);
    if (it != copy.nodras.end() && it->second.group == parts->first) copy.nodras.erase(it);
  } else {
    // A record that does not decode is still kept, with its error, so lookups fail instead of
    // reporting no record.
    Entry e{std::string(parts->first), std::nullopt, ""};
    if (auto n = decodeNodra(*value)) {
      n->Group = e.group;
      n->Fingerprint = fp;
      e.nodra = std::move(*n);
    } else {
      e.error = Error::wrap("etcd key " + std::string(key) + ": ", n.error()).message();
    }
    copy.nodras.insert_or_assign(fp, std::move(e));
  }
  changes.fingerprints.push_back(std::move(fp));
}

Result<> EtcdMirror::load() {
  const std::string& p = etcd_->prefix();
  auto all =
      etcd_->client().RangeAll(ctx_, etcd::RangeRequest{.key = p, .rangeEnd = etcd::prefixEnd(p)});
  if (!all) return fail(all.error());
  // Decoded beside the copy in use, which only this thread changes: the
  // sessions' checks keep reading while thousands of records decode.
  Changes changes, ignored;
  Copy fresh;
  for (const etcd::KeyValue& kv : all->kvs)
    apply(fresh, kv.key, &kv.value, kv.modRevision, ignored);
  // The first load (revision_ still 0) reports nothing: there is nothing to differ from.
  if (revision_ != 0) {
    // A reload after a gap: every record and claim that differs now, or went.
    for (const auto& [fp, e] : fresh.nodras) {
      auto old = copy_.nodras.find(fp);
      // Records differ when new, moved to another group, failing differently, or encoding
      // differently; owners differ by revision.
      if (old == copy_.nodras.end() || old->second.group != e.group ||
          old->second.error != e.error ||
          (old->second.nodra && e.nodra &&
           encodeRecord(*old->second.nodra) != encodeRecord(*e.nodra))) {
        changes.fingerprints.push_back(fp);
      }
    }
    for (const auto& [fp, e] : copy_.nodras) {
      if (!fresh.nodras.contains(fp)) changes.fingerprints.push_back(fp);
    }
    for (const auto& [name, o] : fresh.owners) {
      auto old = copy_.owners.find(name);
      if (old == copy_.owners.end() || old->second.revision != o.revision) {
        changes.names.push_back(name);
      }
    }
    for (const auto& [name, o] : copy_.owners) {
      if (!fresh.owners.contains(name)) changes.names.push_back(name);
    }
  }
  {
    std::unique_lock lock(mu_);
    // Swapped under the exclusive lock, so readers wait only for the swap; the old copy ends up in
    // fresh and is freed after the lock is released.
    std::swap(copy_, fresh);
  }
  if (!changes.fingerprints.empty() || !changes.names.empty()) changed(changes);
  // Always checked: tellCertificate itself skips an unchanged or empty certificate.
  tellCertificate();
  advance(all->header.revision);
  return {};
}

// After the subscriber has been told, so that whoever waits for a revision
// finds its changes told too.
void EtcdMirror::advance(int64_t revision) {
  {
    std::unique_lock lock(mu_);
    // max keeps the revision from ever going backwards.
    revision_ = std::max(revision_, revision);
  }
  advanced_.notify_all();
}

// Calls the subscriber under subMu_, so subscribe waits while a call runs.
void EtcdMirror::changed(const Changes& changes) {
  std::lock_guard lock(subMu_);
  if (onChange_) onChange_(changes);
}

// Forgets what was told before and at once hands the new watcher the current certificate, if there
// is one.
void EtcdMirror::watchCertificate(OnCertificate onCertificate) {
  std::lock_guard lock(certMu_);
  onCertificate_ = std::move(onCertificate);
  certificateTold_.clear();
  std::string now;
  {
    std::shared_lock copyLock(mu_);
    now = copy_.certificate;
  }
  if (onCertificate_ && !now.empty()) {
    certificateTold_ = now;
    onCertificate_(now);
  }
}

void EtcdMirror::tellCertificate() {
  std::string now;
  {
    std::shared_lock lock(mu_);
    now = copy_.certificate;
  }
  std::lock_guard lock(certMu_);
  // A deleted certificate (empty) is never told, nor one already told.
  if (!onCertificate_ || now.empty() || now == certificateTold_) return;
  certificateTold_ = now;
  onCertificate_(now);
}

void EtcdMirror::healthy() {
  // onHealth_ hears only transitions: nullopt on the first success after a failure, the error on
  // the first failure after health.
  if (!std::exchange(faulty_, false)) return;
  if (onHealth_) onHealth_(std::nullopt);
}

void EtcdMirror::faulty(const Error& e) {
  if (std::exchange(faulty_, true)) return;
  if (onHealth_) onHealth_(e);
}

void EtcdMirror::run() {
  const std::string& p = etcd_->prefix();
  bool reload = true;
  auto pause = 500ms;
  while (!ctx_.done()) {
    if (reload) {
      if (auto loaded = load(); !loaded) {
        if (ctx_.done()) break;
        faulty(loaded.error());
        ctx_.sleep(pause);
        // Backoff doubles from 500 ms: 500, 1000, 2000, 4000, then 5000 ms at most; each success
        // resets it.
        pause = std::min<std::chrono::milliseconds>(pause * 2, 5s);
        continue;
      }
      reload = false;
      healthy();
      pause = 500ms;
    }
    int64_t from;
    {
      std::shared_lock lock(mu_);
      // Resumes right after the last revision the copy holds, so no event is applied twice or
      // missed.
      from = revision_ + 1;
    }
    bool heard = false;
    const etcd::WatchRequest request{
        .key = p, .rangeEnd = etcd::prefixEnd(p), .startRevision = from, .progressNotify = true};
    auto watched = etcd_->client().Watch(ctx_, request, [&](const etcd::WatchMessage& m) {
      heard = true;
      healthy();
      if (m.canceled) {
        // The history from our revision on is gone: load anew.
        reload = m.compactRevision > 0;
        return false;
      }
      // The creation message carries no events, so nothing to apply.
      if (m.created) return true;
      Changes changes;
      int64_t seen = 0;
      {
        std::unique_lock lock(mu_);
        for (const etcd::Event& e : m.events) {
          const bool put = e.type == etcd::Event::Type::Put;
          apply(copy_, e.kv.key, put ? &e.kv.value : nullptr, e.kv.modRevision, changes);
          seen = std::max(seen, e.kv.modRevision);
        }
      }
      // A message's header may run ahead of the events sent so far
      // while the watch catches up; only a progress message (no events)
      // vouches for everything up to its revision.
      if (m.events.empty()) seen = std::max(seen, m.header.revision);
      if (!changes.fingerprints.empty() || !changes.names.empty()) changed(changes);
      if (changes.certificate) tellCertificate();
      advance(seen);
      return true;
    });
    if (ctx_.done()) break;
    // A watch that ends with no error and no compaction still leads to a full reload.
    if (watched && !reload) reload = true;  // ended without a reason: start clean
    // An error after messages were heard is not reported as a fault; the watch restarts without a
    // pause.
    if (!watched && !heard) {
      // Not even the start of a watch: etcd is away, or refuses us.
      faulty(watched.error());
      ctx_.sleep(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, 5s);
    } else {
      pause = 500ms;
    }
  }
  // Notified under the lock: once Stop sees done_, this object may go.
  std::lock_guard lock(doneMu_);
  // Set under doneMu_ so that Stop, which may then destroy this object, wakes only after this
  // thread no longer touches it.
  done_ = true;
  doneCv_.notify_all();
}

}  // namespace nodra::store
