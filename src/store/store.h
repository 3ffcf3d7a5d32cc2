// The relay's lasting state: groups, joined nodras and waiting join codes in
// state.json, per-domain Cloudflare tokens in domains/, and the service's
// presence report in now.json, all inside one state directory.
//
// The service and any number of command processes (often root, while the
// directory belongs to the service's user) work on the same directory at
// once. Every operation on state.json is one transaction under an exclusive
// flock on state.lock: read, migrate, let the step look and change, and write
// the whole file anew through state.json.tmp and a rename, so a reader or a
// killed writer never leaves a mixture behind. Nothing of the state is kept
// between operations but the last parse of state.json, which is reused only
// while the file is the very one parsed (same device, inode, size,
// modification and change times, taken under the lock). A Store is a plain
// value.
//
// A set of relays keeps the same records in etcd instead (store/etcd_state.h):
// one key per record, each operation reading only the records it names and
// writing its changes in one etcd transaction that holds only while none of
// them changed meanwhile. Domain tokens live there too; now.json stays local.
//
// Errors: every transaction can fail with the system's error for the state
// directory, state.lock, the read of state.json, the write of state.json.tmp
// or the rename ("open PATH: permission denied"), and with "PATH: CAUSE" when
// state.json does not parse. The operations below list only their own errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace nodra {

namespace store {
class EtcdState;
}

struct Group {
  std::string ID;
  std::string Title;  // may be empty
  Time Created;       // UTC
};

// One joined nodra. The fingerprint is its identity; the name is unique too.
struct Nodra {
  std::string Fingerprint;
  std::string Name;
  bool Outside = false;  // its name points at the relay
  Time Joined;           // UTC, when this fingerprint first joined
  std::string Group;
  bool Held = false;  // the administrator switched reachability from outside off
};

// A join code waiting to be used; only the hash of the code is kept.
struct storedCode {
  std::string Hash;
  Time Expires;  // in the zone of the clock that made it
  std::string Group;
};

// A group with how many nodras and unexpired codes name it.
struct GroupCount : Group {
  int64_t Nodras = 0;
  int64_t Codes = 0;
};

// The content of state.json. Each list keeps the order of addition.
struct State {
  std::vector<Group> Groups;
  std::vector<Nodra> Nodras;
  std::vector<storedCode> Codes;
  // Whether the file held a nodras list (possibly empty) rather than null or
  // nothing: an emptied list is written as [], one never filled as null.
  bool nodrasListed = false;

  // Gives nodras and codes without a group the group "default", and adds
  // that group (created at now, UTC) when this changed anything and it is
  // missing.
  void migrate(const Time& now);
  // Whether migrate would change anything.
  bool needsMigration() const;
};

// The exact written form of state.json: two-space indent, final "\n".
std::string encodeState(const State& state);
// Reads state.json's content; fails on text that is not JSON (empty text
// included), on a value of the wrong type and on a time that is not RFC 3339.
Result<State> decodeState(std::string_view text);

// What now.json reports.
struct NowReport {
  std::set<std::string> Connected;
  Time At;
};

// The domain whose own token applies to a name, and that token.
struct DomainToken {
  std::string Token;   // empty when no domain applies
  std::string Domain;  // empty when no domain applies
};

// The records an operation looks at. A store in etcd loads just these
// (and, through the index keys, the records they lead to); state.json is
// always read whole.
struct Scope {
  bool everything = false;                // every record
  std::vector<std::string> groups;        // group records by ID
  std::vector<std::string> groupMembers;  // groups whose nodras and codes are all loaded
  std::vector<std::string> codeHashes;    // codes by hash
  std::vector<std::string> names;         // nodras by name
  std::vector<std::string> fingerprints;  // nodras by fingerprint
};

struct Store {
  std::string Dir;
  std::function<Time()> Now;  // none: the system clock in the local zone
  // The set's records in etcd; none: state.json in Dir.
  std::shared_ptr<const store::EtcdState> Etcd;

  Time now() const;

  // A step looks at the state, may change it in place, and says whether it
  // changed it. Only a changed state is written; on the step's error nothing
  // is written and the error is returned.
  using Step = std::function<Result<bool>(State&)>;
  // One transaction (see the top of this file). Blocks while another process
  // or task holds the lock; there is no time limit. In etcd: on every record.
  Result<> with(const Step& step) const;
  // A transaction that only looks: the same lock and read, but an unchanged
  // file costs no parse and the state is not copied. look must not keep a
  // reference to the state.
  using Look = std::function<void(const State&)>;
  Result<> read(const Look& look) const;
  // A transaction on the records of scope: in etcd, the step sees only
  // those; on state.json, with or read.
  Result<> change(const Scope& scope, const Step& step) const;
  Result<> look(const Scope& scope, const Look& look) const;

  // --- Join codes and nodras ---

  // Makes a join code for the group ("" means "default", which is made when
  // missing) and stores its hash, valid 24 hours. Returns the code's text.
  // Errors: the random source's; "there is no group G; make it with:
  // nodra-relay group add G".
  Result<std::string> NewCode(std::string_view group) const;

  // Given a fingerprint, the name under which a nodra with it holds a
  // control session now, or "". Called inside the transaction.
  using ConnectedAs = std::function<std::string(std::string_view fingerprint)>;
  // Redeems a code for the fingerprint under the name (cleaned): updates the
  // fingerprint's record (name, group; Outside cleared on a new name) or
  // appends one. Returns the record as stored. Errors, in this order: "that
  // is not a join code this relay made, ...", "the nodra needs a name first,
  // like ...", "another nodra has joined as N; ...", and, when unless gives
  // another non-empty name, "a nodra with this same identity is connected as
  // N now: ...". On any error the code stays usable.
  Result<Nodra> JoinUnless(std::string_view code, std::string_view fingerprint,
                           std::string_view name, const ConnectedAs& unless = nullptr) const;

  // The record with exactly this fingerprint, or nullopt when no record has
  // it. A failing transaction is its error, never "not found": a state that
  // cannot be read now says nothing about who has joined.
  Result<std::optional<Nodra>> ByFingerprint(std::string_view fingerprint) const;

  // Removes the first record whose name or fingerprint equals the cleaned
  // text. Returns the removed record, or nullopt when none matched (no error).
  Result<std::optional<Nodra>> Remove(std::string_view nameOrFingerprint) const;

  // The nodras of the group ("" means all), sorted by name.
  // Errors: "there is no group G".
  Result<std::vector<Nodra>> List(std::string_view group) const;

  // Sets Held of the record with the cleaned name; holding clears Outside.
  // Returns the record as it was before. Errors: "no nodra has joined as N".
  Result<Nodra> Hold(std::string_view name, bool held) const;

  // Sets Outside of the record with the fingerprint.
  // Errors: "this nodra has not joined this relay".
  Result<> SetOutside(std::string_view fingerprint, bool outside) const;

  // --- Groups ---

  // Makes a group with the title trimmed. Errors: "\"ID\": a group's name is
  // lower-case letters, digits and hyphens, up to 32" (ID quoted as given,
  // before any transaction); "there is a group ID already".
  Result<> AddGroup(std::string_view id, std::string_view title) const;

  // The groups with their counts (unexpired codes only), sorted by ID.
  Result<std::vector<GroupCount>> Groups() const;

  // Removes the group with its nodras and codes. Returns the removed nodra
  // records in their stored order. Errors: "there is no group ID".
  Result<std::vector<Nodra>> RemoveGroup(std::string_view id) const;

  // --- Domain tokens (not under the state lock) ---

  // The directory of the token files, Dir/domains.
  std::string domainDir() const;

  // Stores the token (trimmed) for the cleaned domain, replacing an older
  // one. Errors: "\"D\" is not a domain, like example.org"; "that is not a
  // Cloudflare token"; the system's errors. The token never appears in one.
  Result<> AddDomain(std::string_view domain, std::string_view token) const;

  // The domains with a token of their own, ascending. A missing directory
  // gives an empty list.
  Result<std::vector<std::string>> Domains() const;

  // Forgets the cleaned domain's token. Errors: "there is no token for D";
  // the system's errors.
  Result<> RemoveDomain(std::string_view domain) const;

  // The token of the longest readable domain that the cleaned name equals or
  // ends in (whole labels); both empty when none applies. Never fails.
  DomainToken TokenFor(std::string_view name) const;

  // --- Presence report (not under the state lock) ---

  // Writes now.json: the names sorted, the time now in UTC. One write at a
  // time within the process. Errors: the system's.
  Result<> WriteNow(std::vector<std::string> names) const;

  // Reads now.json. Errors: the system's (a missing file included), the
  // parse error.
  Result<NowReport> ReadNow() const;
};

}  // namespace nodra
