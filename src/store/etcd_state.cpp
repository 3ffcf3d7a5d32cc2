// Transactions on the records in etcd (the key layout is in etcd_state.h).
#include "store/etcd_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "store/records.h"

namespace nodra::store {
namespace {

using namespace std::chrono_literals;

// How many times change reads, runs its step and commits before giving up, when each commit finds
// that a key it read has changed. Between tries the pause doubles from 5ms up to 200ms.
constexpr int kTries = 16;
// A code's keys outlive its day by an hour, then etcd drops them; whether a
// code is still good is decided by its expiry alone.
constexpr int64_t kCodeLease = 25 * 60 * 60;
// Point reads per request: etcd takes at most 128 operations in one.
constexpr size_t kReadsPerRequest = 100;

// A value that may name a key segment: not empty, without "/".
bool segment(std::string_view s) { return !s.empty() && s.find('/') == std::string_view::npos; }

// What one try of a transaction read, all at one revision.
struct Read {
  // Zero until the first range or point read, which sets it from etcd's answer header. Every later
  // read passes it as its revision, so all of a try's reads see one snapshot.
  int64_t revision = 0;
  std::map<std::string, etcd::KeyValue> kvs;  // every key read that exists, by key
  std::set<std::string> points;               // keys read one by one (found or not)
  std::vector<std::string> ranges;            // prefixes read whole

  // Keys here carry the set's prefix, as load stores full keys in ranges. commit uses this to find
  // written keys that no read reached yet, so that they too get compared.
  bool covered(const std::string& key) const {
    if (points.contains(key)) return true;
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const std::string& r) { return key.starts_with(r); });
  }
  // nullptr both for a key read and found missing and for one never read; covered tells the two
  // apart.
  const std::string* value(const std::string& key) const {
    auto it = kvs.find(key);
    return it == kvs.end() ? nullptr : &it->second.value;
  }
  // Zero for a missing key. In an etcd compare, a missing key's mod revision is 0, so a compare
  // built from this holds only while the key stays absent.
  int64_t modRevision(const std::string& key) const {
    auto it = kvs.find(key);
    return it == kvs.end() ? 0 : it->second.modRevision;
  }
};

// The keys of the records in a state, each with its value, and which of
// them are index keys and which belong to codes.
struct Derived {
  // Every key a state's records imply, with the value that key should hold.
  std::map<std::string, std::string> values;
  // The names/, fingerprints/ and codes/ claims, which another record may hold, so commit checks
  // them against what etcd holds.
  std::set<std::string> indexes;
  // The keys put under the code lease: each code's record and its codes/ index.
  std::set<std::string> codes;
};

// Made once per change or look and kept across retries, so its code lease is granted at most once.
// load reads, decode turns the read into a State, and commit writes the difference.
class Transaction {
 public:
  // With forChange true, reading everything also reads the index prefixes and the removals key,
  // which commit then compares.
  Transaction(const EtcdState& etcd, bool forChange) : etcd_(etcd), forChange_(forChange) {}

  // Whole ranges are read first; the first sets the revision and the rest are pinned to it. A
  // group name or key part holding "/" is skipped without error.
  Result<Read> load(const Scope& scope) {
    Read r;
    std::vector<std::string> ranges;
    if (scope.everything) {
      ranges.push_back("groups/");
      if (forChange_) {
        for (const char* index : {"names/", "fingerprints/", "codes/"}) ranges.push_back(index);
      }
    }
    for (const std::string& g : scope.groupMembers) {
      if (segment(g)) ranges.push_back("groups/" + g + "/");
    }
    for (const std::string& range : ranges) {
      const std::string key = key_(range);
      auto got = etcd_.client().RangeAll(
          Context(),
          etcd::RangeRequest{.key = key, .rangeEnd = etcd::prefixEnd(key), .revision = r.revision});
      if (!got) return unreachable(got.error());
      if (r.revision == 0) r.revision = got->header.revision;
      for (etcd::KeyValue& kv : got->kvs) r.kvs.insert_or_assign(kv.key, std::move(kv));
      r.ranges.push_back(key);
    }

    // want prefixes a key and queues it, unless a range or an earlier point read already covered
    // it. Since every key read becomes covered, no key is read twice and the loop below ends.
    std::vector<std::string> pending;
    auto want = [&](std::string_view rest) {
      std::string key = key_(rest);
      if (!r.covered(key)) pending.push_back(std::move(key));
    };
    // Read as a point, so commit compares its mod revision along with the ranges.
    if (!ranges.empty() && forChange_) want("removals");
    for (const std::string& g : scope.groups) {
      if (segment(g)) want("groups/" + g);
    }
    for (const std::string& h : scope.codeHashes) {
      if (segment(h)) want("codes/" + h);
    }
    for (const std::string& n : scope.names) {
      if (segment(n)) want("names/" + n);
    }
    for (const std::string& f : scope.fingerprints) {
      if (segment(f)) want("fingerprints/" + f);
    }
    // Each round reads what the previous one's keys lead to: a name to its
    // fingerprint, a fingerprint to its group, then the record and its own
    // index keys.
    while (!pending.empty()) {
      // Two keys in one round can lead to the same key, for example two names to one fingerprint;
      // deduplicating keeps each read single.
      std::sort(pending.begin(), pending.end());
      pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
      std::vector<std::string> round = std::move(pending);
      pending.clear();
      // Missing keys are recorded as read too, so commit compares their absence.
      if (auto ok = readPoints(round, r); !ok) return fail(ok.error());
      for (const std::string& key : round) {
        const std::string* value = r.value(key);
        if (value == nullptr) continue;
        // Strips the set's prefix so the checks below match the layout's names.
        std::string_view rest = std::string_view(key).substr(etcd_.prefix().size());
        if (rest.starts_with("names/") && segment(*value)) {
          want("fingerprints/" + *value);
        } else if (rest.starts_with("fingerprints/") && segment(*value)) {
          // substr(13) drops "fingerprints/": fingerprints/abc holding g1 queues
          // groups/g1/nodras/abc.
          want(fmt::format("groups/{}/nodras/{}", *value, rest.substr(13)));
        } else if (rest.starts_with("codes/") && segment(*value)) {
          // substr(6) drops "codes/": codes/h1 holding g2 queues groups/g2/codes/h1.
          want(fmt::format("groups/{}/codes/{}", *value, rest.substr(6)));
        } else if (auto fp = recordPart(rest, "/nodras/")) {
          // A record leads back to its own claims, so commit can tell whether they still name it.
          // A record that does not decode still queues its fingerprints/ key.
          if (auto n = decodeNodra(*value); n && segment(n->Name)) want("names/" + n->Name);
          want("fingerprints/" + std::string(*fp));
        } else if (auto hash = recordPart(rest, "/codes/")) {
          want("codes/" + std::string(*hash));
        }
      }
    }
    return r;
  }

  // The records read, each list in the order the keys were made.
  Result<State> decode(const Read& r) const {
    State s;
    s.nodrasListed = true;
    std::vector<std::pair<int64_t, Group>> groups;
    std::vector<std::pair<int64_t, Nodra>> nodras;
    std::vector<std::pair<int64_t, storedCode>> codes;
    const std::string base = key_("groups/");
    for (const auto& [key, kv] : r.kvs) {
      if (!key.starts_with(base)) continue;
      std::string_view rest = std::string_view(key).substr(base.size());
      const size_t slash = rest.find('/');
      auto wrapped = [&](const Error& e) { return Error::wrap("etcd key " + key + ": ", e); };
      if (slash == std::string_view::npos) {
        auto g = decodeGroup(kv.value);
        if (!g) return fail(wrapped(g.error()));
        g->ID = rest;
        groups.emplace_back(kv.createRevision, std::move(*g));
        continue;
      }
      const std::string_view group = rest.substr(0, slash);
      // recordPart takes the key stripped of the set's prefix only, not of groups/ as rest is
      // here.
      if (auto fp = recordPart(std::string_view(key).substr(etcd_.prefix().size()), "/nodras/")) {
        auto n = decodeNodra(kv.value);
        if (!n) return fail(wrapped(n.error()));
        n->Group = group;
        n->Fingerprint = *fp;
        nodras.emplace_back(kv.createRevision, std::move(*n));
      } else if (auto hash =
                     recordPart(std::string_view(key).substr(etcd_.prefix().size()), "/codes/")) {
        auto c = decodeCode(kv.value);
        if (!c) return fail(wrapped(c.error()));
        c->Group = group;
        c->Hash = *hash;
        codes.emplace_back(kv.createRevision, std::move(*c));
      }
    }
    // Sorts by creation revision: records made at revisions 7 and 3 come out 3 then 7. kvs is
    // ordered by key, so stable_sort leaves ties in key order.
    auto inOrder = [](auto& made, auto& out) {
      std::stable_sort(made.begin(), made.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [revision, record] : made) out.push_back(std::move(record));
    };
    inOrder(groups, s.Groups);
    inOrder(nodras, s.Nodras);
    inOrder(codes, s.Codes);
    return s;
  }

  // Each nodra yields its record, names/<Name> holding its fingerprint, and fingerprints/<fp>
  // holding its group. When two nodras share a name, the later one in s.Nodras sets that name's
  // value.
  Derived derive(const State& s) const {
    Derived d;
    for (const Group& g : s.Groups) d.values[key_("groups/" + g.ID)] = encodeRecord(g);
    for (const Nodra& n : s.Nodras) {
      d.values[key_(fmt::format("groups/{}/nodras/{}", n.Group, n.Fingerprint))] = encodeRecord(n);
      const std::string name = key_("names/" + n.Name);
      const std::string fingerprint = key_("fingerprints/" + n.Fingerprint);
      d.values[name] = n.Fingerprint;
      d.values[fingerprint] = n.Group;
      d.indexes.insert({name, fingerprint});
    }
    for (const storedCode& c : s.Codes) {
      const std::string record = key_(fmt::format("groups/{}/codes/{}", c.Group, c.Hash));
      const std::string index = key_("codes/" + c.Hash);
      d.values[record] = encodeRecord(c);
      d.values[index] = c.Group;
      d.indexes.insert(index);
      d.codes.insert(record);
      d.codes.insert(index);
    }
    return d;
  }

  // Writes what the step changed in one transaction that holds only while
  // nothing read has changed. Returns whether it held.
  Result<bool> commit(Read& r, const State& before, const State& after) {
    const Derived was = derive(before), is = derive(after);
    // A vanished group is deleted as one range, and only a range this try read whole is compared;
    // any other removal fails.
    std::vector<std::string> removedGroups;
    for (const Group& g : before.Groups) {
      const bool kept = std::any_of(after.Groups.begin(), after.Groups.end(),
                                    [&](const Group& a) { return a.ID == g.ID; });
      if (kept) continue;
      const std::string range = key_("groups/" + g.ID + "/");
      if (!r.covered(range)) {
        return fail(fmt::format("the store removed the group {} without reading it whole", g.ID));
      }
      removedGroups.push_back(range);
    }
    // Keys inside a removed group's range get no put or delete of their own, since the range
    // delete takes them.
    auto underRemoved = [&](const std::string& key) {
      return std::any_of(removedGroups.begin(), removedGroups.end(),
                         [&](const std::string& range) { return key.starts_with(range); });
    };

    etcd::TxnRequest txn;
    std::set<std::string> written;
    bool deletes = !removedGroups.empty();
    for (const auto& [key, value] : is.values) {
      if (underRemoved(key)) continue;
      auto old = was.values.find(key);
      const std::string* stored = r.value(key);
      // A claim is rewritten even when the state did not change it, if etcd holds something else.
      // For example, a claim left by a removed group is put back for the record that owns it.
      const bool changed = old == was.values.end() || old->second != value ||
                           (is.indexes.contains(key) && (stored == nullptr || *stored != value));
      if (!changed) continue;
      etcd::PutRequest put{.key = key, .value = value};
      if (is.codes.contains(key)) {
        auto lease = codeLease();
        if (!lease) return fail(lease.error());
        put.lease = *lease;
      }
      txn.success.emplace_back(std::move(put));
      written.insert(key);
    }
    for (const auto& [key, value] : was.values) {
      if (is.values.contains(key) || underRemoved(key)) continue;
      // An index key goes only while it is this record's claim.
      const std::string* stored = r.value(key);
      // A claim now held by another record, or already gone, stays as it is.
      if (was.indexes.contains(key) && (stored == nullptr || *stored != value)) continue;
      if (stored == nullptr) continue;
      txn.success.emplace_back(etcd::DeleteRequest{.key = key});
      written.insert(key);
      deletes = true;
    }
    for (const std::string& range : removedGroups) {
      txn.success.emplace_back(
          etcd::DeleteRequest{.key = range, .rangeEnd = etcd::prefixEnd(range)});
    }
    // Nothing to write: reports success with no further read or round trip.
    if (txn.success.empty()) return true;
    // An empty-valued put that raises the removals key's mod revision, so any transaction compared
    // on it fails.
    if (deletes) txn.success.emplace_back(etcd::PutRequest{.key = key_("removals")});

    // Keys the scope did not lead to (a new record's, a new code's) are read
    // now, so that the transaction also holds only while they stay as seen.
    std::vector<std::string> unseen;
    for (const std::string& key : written) {
      if (!r.covered(key)) unseen.push_back(key);
    }
    if (auto ok = readPoints(unseen, r); !ok) return fail(ok.error());

    // Each point read, found or missing, must still have the exact mod revision seen, which is 0
    // for a missing key.
    for (const std::string& key : r.points)
      txn.compare.push_back(etcd::Compare::Mod(key, r.modRevision(key)));
    for (const std::string& range : r.ranges) {
      // Holds while every key in the range has a mod revision below revision+1. After a read at
      // 50, it fails once any key there is written at 51 or later.
      etcd::Compare c = etcd::Compare::Mod(range, r.revision + 1);
      c.rangeEnd = etcd::prefixEnd(range);
      c.result = etcd::Compare::Result::Less;
      txn.compare.push_back(std::move(c));
    }
    auto done = etcd_.client().Txn(Context(), txn);
    if (!done) return unreachable(done.error());
    // False when any compare failed; change then reads again and retries.
    return done->succeeded;
  }

 private:
  std::string key_(std::string_view rest) const { return etcd_.prefix() + std::string(rest); }

  // For "groups/G/KIND/X" with kind "/KIND/", X; else nullopt.
  static std::optional<std::string_view> recordPart(std::string_view rest, std::string_view kind) {
    if (!rest.starts_with("groups/")) return std::nullopt;
    rest.remove_prefix(7);
    const size_t at = rest.find(kind);
    if (at == std::string_view::npos || at == 0 ||
        rest.substr(0, at).find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view last = rest.substr(at + kind.size());
    if (!segment(last)) return std::nullopt;
    return last;
  }

  // Sends at most 100 single-key reads per transaction: 230 keys take three, of 100, 100 and 30.
  // Each read is pinned to r.revision, and only a value whose key matches exactly is kept.
  Result<> readPoints(const std::vector<std::string>& keys, Read& r) {
    for (size_t from = 0; from < keys.size(); from += kReadsPerRequest) {
      const size_t to = std::min(keys.size(), from + kReadsPerRequest);
      etcd::TxnRequest txn;
      for (size_t i = from; i < to; i++) {
        txn.success.emplace_back(etcd::RangeRequest{.key = keys[i], .revision = r.revision});
      }
      auto got = etcd_.client().Txn(Context(), txn);
      if (!got) return unreachable(got.error());
      if (r.revision == 0) r.revision = got->header.revision;
      if (got->responses.size() != to - from) {
        return fail("etcd answered a read with a different number of answers");
      }
      for (size_t i = from; i < to; i++) {
        r.points.insert(keys[i]);
        auto* range = std::get_if<etcd::RangeResponse>(&got->responses[i - from]);
        if (range == nullptr) return fail("etcd answered a read with something else");
        for (etcd::KeyValue& kv : range->kvs) {
          if (kv.key == keys[i]) r.kvs.insert_or_assign(kv.key, std::move(kv));
        }
      }
    }
    return {};
  }

  // Granted on the first code put and reused on later tries, so every code key a Transaction
  // writes shares one 25-hour lease.
  Result<int64_t> codeLease() {
    if (lease_ == 0) {
      auto granted = etcd_.client().LeaseGrant(Context(), kCodeLease);
      if (!granted) return unreachable(granted.error());
      lease_ = granted->id;
    }
    return lease_;
  }

  const EtcdState& etcd_;
  bool forChange_;
  int64_t lease_ = 0;  // granted once for all tries
};

}  // namespace

// Each try reads afresh and runs step on a copy of what it read. A step that reports no change
// ends with success and writes nothing. Errors from the read, step or commit end at once with no
// retry; only a failed compare retries.
Result<> EtcdState::change(const Scope& scope, const Store::Step& step) const {
  Transaction t(*this, true);
  std::minstd_rand jitter(std::random_device{}());
  auto pause = 5ms;
  for (int attempt = 0; attempt < kTries; attempt++) {
    auto read = t.load(scope);
    if (!read) return fail(read.error());
    auto before = t.decode(*read);
    if (!before) return fail(before.error());
    State after = *before;
    auto changed = step(after);
    if (!changed) return fail(changed.error());
    if (!*changed) return {};
    if (beforeCommit_) beforeCommit_();
    auto held = t.commit(*read, *before, after);
    if (!held) return fail(held.error());
    if (*held) return {};
    // Another writer got there first: read again, after a pause that keeps
    // several writers from meeting again in step.
    std::this_thread::sleep_for(pause / 2 +
                                std::chrono::milliseconds(jitter() % (pause.count() + 1)));
    pause = std::min<std::chrono::milliseconds>(pause * 2, 200ms);
  }
  return fail(fmt::format("etcd: the change met another one {} times in a row; try again", kTries));
}

// A look reads only groups/ for everything, with no claims or removals, and commits nothing; look
// sees one revision's snapshot.
Result<> EtcdState::look(const Scope& scope, const Store::Look& look) const {
  Transaction t(*this, false);
  auto read = t.load(scope);
  if (!read) return fail(read.error());
  auto state = t.decode(*read);
  if (!state) return fail(state.error());
  look(*state);
  return {};
}

// A plain put: it replaces any token the domain had.
Result<> EtcdState::putDomain(const std::string& domain, std::string_view token) const {
  auto put = client_->Put(Context(), etcd::PutRequest{.key = prefix_ + "domains/" + domain,
                                                      .value = std::string(token)});
  if (!put) return unreachable(put.error());
  return {};
}

Result<bool> EtcdState::deleteDomain(const std::string& domain) const {
  auto deleted =
      client_->Delete(Context(), etcd::DeleteRequest{.key = prefix_ + "domains/" + domain});
  if (!deleted) return unreachable(deleted.error());
  return deleted->deleted > 0;
}

// Keys only; each result is the domain with the prefix and "domains/" stripped.
Result<std::vector<std::string>> EtcdState::domains() const {
  const std::string base = prefix_ + "domains/";
  auto got = client_->RangeAll(
      Context(),
      etcd::RangeRequest{.key = base, .rangeEnd = etcd::prefixEnd(base), .keysOnly = true});
  if (!got) return unreachable(got.error());
  std::vector<std::string> out;
  for (const etcd::KeyValue& kv : got->kvs) out.push_back(kv.key.substr(base.size()));
  return out;
}

// One transaction reads every domain's key at one revision, and answers line up with domains by
// index. Only a strictly longer match replaces the best, so among equal lengths the earlier one
// wins. An empty list returns an empty DomainToken without asking etcd.
Result<DomainToken> EtcdState::tokenOfLongest(const std::vector<std::string>& domains) const {
  etcd::TxnRequest txn;
  for (const std::string& d : domains) {
    txn.success.emplace_back(etcd::RangeRequest{.key = prefix_ + "domains/" + d});
  }
  DomainToken best;
  if (txn.success.empty()) return best;
  auto got = client_->Txn(Context(), txn);
  if (!got) return unreachable(got.error());
  for (size_t i = 0; i < got->responses.size() && i < domains.size(); i++) {
    auto* range = std::get_if<etcd::RangeResponse>(&got->responses[i]);
    if (range == nullptr || range->kvs.empty() || domains[i].size() <= best.Domain.size()) continue;
    best = DomainToken{range->kvs[0].value, domains[i]};
  }
  return best;
}

// Both key-only ranges go in one transaction, so members and owners are read at one revision.
// Connected holds the name part of each owners/ key.
Result<NowReport> EtcdState::presence() const {
  etcd::TxnRequest txn;
  for (const char* what : {"members/", "owners/"}) {
    const std::string key = prefix_ + what;
    txn.success.emplace_back(
        etcd::RangeRequest{.key = key, .rangeEnd = etcd::prefixEnd(key), .keysOnly = true});
  }
  auto got = client_->Txn(Context(), txn);
  if (!got) return unreachable(got.error());
  if (got->responses.size() != 2) return fail("etcd: an answer of the wrong kind");
  NowReport report;
  auto* members = std::get_if<etcd::RangeResponse>(&got->responses.at(0));
  auto* owners = std::get_if<etcd::RangeResponse>(&got->responses.at(1));
  if (members == nullptr || owners == nullptr) return fail("etcd: an answer of the wrong kind");
  if (members->kvs.empty()) return report;
  report.At = Time::now();
  const size_t skip = prefix_.size() + std::string_view("owners/").size();
  for (const etcd::KeyValue& kv : owners->kvs) report.Connected.insert(kv.key.substr(skip));
  return report;
}

Result<std::vector<std::string>> EtcdState::setAddresses() const {
  const std::string key = prefix_ + "addresses/";
  auto got = client_->RangeAll(Context(),
                               {.key = key, .rangeEnd = etcd::prefixEnd(key), .keysOnly = true});
  if (!got) return unreachable(got.error());
  std::vector<std::string> out;
  for (const etcd::KeyValue& kv : got->kvs) out.push_back(kv.key.substr(key.size()));
  return out;
}

Result<> EtcdState::notePointed(const std::string& name, const std::string& member) const {
  const std::string key = prefix_ + "points/" + name;
  if (member.empty()) {
    // An empty member deletes the key; deleting a key that is absent is not treated as an error.
    if (auto r = client_->Delete(Context(), {.key = key}); !r) return unreachable(r.error());
  } else if (auto r = client_->Put(Context(), {.key = key, .value = member}); !r) {
    return unreachable(r.error());
  }
  return {};
}

Result<> EtcdState::forgetPointedBy(const std::string& name, const std::string& member) const {
  const std::string key = prefix_ + "points/" + name;
  etcd::TxnRequest txn;
  txn.compare.push_back(etcd::Compare::Value(key, member));
  txn.success.emplace_back(etcd::DeleteRequest{.key = key});
  // When points/<name> names someone else, the compare fails, nothing is deleted, and this still
  // returns success.
  if (auto r = client_->Txn(Context(), txn); !r) return unreachable(r.error());
  return {};
}

Result<std::shared_ptr<const EtcdState>> EtcdState::Open(const Config& conf) {
  std::shared_ptr<const HttpTls> tls;
  // TLS is loaded only when at least one of the three files is set; otherwise the client is made
  // with a null TLS.
  if (!conf.EtcdCA.empty() || !conf.EtcdCert.empty() || !conf.EtcdKey.empty()) {
    auto loaded = HttpTls::Load(conf.EtcdCA, conf.EtcdCert, conf.EtcdKey);
    if (!loaded) return fail(Error::wrap("the etcd certificate: ", loaded.error()));
    tls = *loaded;
  }
  auto client = etcd::Client::Make({.endpoints = conf.Etcd, .tls = tls});
  if (!client) return fail(client.error());
  return std::make_shared<const EtcdState>(*client, conf.EtcdPrefix);
}

Result<Store> openStore(const Config& conf) {
  Store s{conf.StateDir, nullptr};
  // With no etcd endpoints, Etcd stays null and only the state directory is used.
  if (conf.Etcd.empty()) return s;
  auto etcd = EtcdState::Open(conf);
  if (!etcd) return fail(etcd.error());
  s.Etcd = *etcd;
  return s;
}

}  // namespace nodra::store
