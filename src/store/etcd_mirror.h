// A serving relay's copy of the set's nodra records and of which member
// holds each name's session, kept current by one
// etcd watch. Every session's check reads the copy instead of asking etcd,
// so an idle relay sends etcd nothing; and since the watch delivers a change
// the moment it is made, whoever subscribes hears which fingerprints changed
// and can check their sessions at once instead of at their next ping.
//
// The copy loads the whole prefix, then watches from the revision after the
// one it loaded. When the watch ends it is opened again from where it stood
// (the client moves on to the next endpoint); when etcd has compacted the
// history it needs, the copy loads anew and reports every fingerprint that
// changed meanwhile, gone ones included. While etcd does not answer, the
// copy keeps what it had and tries again, a little less often each time.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/etcd_state.h"
#include "util/context.h"
#include "util/error.h"

namespace nodra::store {

class EtcdMirror {
 public:
  // What a change touched: nodra records by fingerprint, and the names
  // whose claim (owners/<name>) or pointing (points/<name>) changed.
  struct Changes {
    std::vector<std::string> fingerprints;
    std::vector<std::string> names;
    bool certificate = false;
  };
  using OnChange = std::function<void(const Changes&)>;
  // Which member holds a name's session, as of the claim's revision.
  struct Owner {
    std::string member;
    std::string fingerprint;
    int64_t revision = 0;
  };
  // Told once when etcd stops answering (with why) and once when it answers
  // again (nullopt), on the mirror's thread.
  using OnHealth = std::function<void(const std::optional<Error>& fault)>;

  // Starts the mirror's thread, which loads the copy and then watches.
  // Fails with the system's error when no thread can be made.
  static Result<std::shared_ptr<EtcdMirror>> Start(std::shared_ptr<const EtcdState> etcd,
                                                   OnHealth onHealth);
  ~EtcdMirror();
  EtcdMirror(const EtcdMirror&) = delete;
  EtcdMirror& operator=(const EtcdMirror&) = delete;

  // The one subscriber, called on the mirror's thread after each change
  // has been applied; it must not block.
  void subscribe(OnChange onChange);

  // Told the set's certificate (its key's value) now, when the copy has
  // one, and each time it changes after, on the mirror's thread (or this
  // one, for now); it must not wait for the mirror.
  using OnCertificate = std::function<void(const std::string& value)>;
  void watchCertificate(OnCertificate onCertificate);

  // The record of the fingerprint as the copy has it: nullopt when the copy
  // does not know the fingerprint (perhaps a join a moment ahead of the
  // watch: ask etcd). Fails while the copy has not loaded, and for a record
  // that does not read.
  Result<std::optional<Nodra>> byFingerprint(const std::string& fingerprint) const;
  // The claim on name, or nullopt when no member holds its session.
  std::optional<Owner> ownerOf(const std::string& name) const;
  // The name that fingerprint's session is claimed under anywhere in the
  // set, or "".
  std::string nameHeldBy(const std::string& fingerprint) const;
  // The names some member holds, with the fingerprint of each.
  std::vector<std::pair<std::string, std::string>> heldNames() const;
  // The member at whose address name's records were pointed last, or "".
  std::string pointedBy(const std::string& name) const;
  // Where the live member with this ID is reached, or nullopt when no such
  // member is announced.
  std::optional<std::string> forwardAddressOf(const std::string& member) const;

  // Where the member was reached while it was announced, also once it is
  // gone (as far as this copy saw it); nullopt when the copy never saw it.
  std::optional<std::string> lastForwardAddressOf(const std::string& member) const;
  // The member holding the janitor's lock (locks/janitor), or "".
  std::string janitor() const;
  // The announced members' IDs.
  std::vector<std::string> liveMembers() const;
  // The addresses each member ever announced (addresses/), by member ID.
  std::map<std::string, std::vector<std::string>> addressesByMember() const;
  // The names whose records member pointed last (points/).
  std::vector<std::string> namesPointedBy(const std::string& member) const;

  // How many nodra records the copy holds; nullopt before it has loaded.
  std::optional<size_t> nodraCount() const;

  // Waits until the copy has seen revision (or any, for 0); false when
  // timeout passed first. For tests and the start.
  bool waitFor(int64_t revision, std::chrono::milliseconds timeout) const;

  // Ends the watch and waits for the thread. Not from a callback.
  void Stop();

 private:
  struct Entry {
    std::string group;
    std::optional<Nodra> nodra;  // none: the record does not read (error says why)
    std::string error;
  };
  EtcdMirror(std::shared_ptr<const EtcdState> etcd, OnHealth onHealth)
      : etcd_(std::move(etcd)), onHealth_(std::move(onHealth)) {}
  void run();
  Result<> load();
  struct Copy {
    std::unordered_map<std::string, Entry> nodras;  // by fingerprint
    std::unordered_map<std::string, Owner> owners;  // by name
    std::unordered_map<std::string, std::string> forwards;  // live members' addresses, by ID
    std::unordered_map<std::string, std::string> points;    // member ID, by name
    std::string certificate;                                // its key's value, "" for none
    std::unordered_map<std::string, std::string> addresses;     // member ID, by address
    std::unordered_map<std::string, std::string> goneForwards;  // of members seen to go, by ID
    std::string janitor;  // the member holding locks/janitor, "" for none
  };
  // Applies one key's value (a put) or its end (value nullptr) at its
  // revision to copy, noting in changes what it touched.
  void apply(Copy& copy, std::string_view key, const std::string* value, int64_t revision,
             Changes& changes) const;
  void changed(const Changes& changes);
  // Tells the certificate's watcher when the copy's differs from what it
  // was told last.
  void tellCertificate();
  void advance(int64_t revision);
  void healthy();
  void faulty(const Error& e);

  std::shared_ptr<const EtcdState> etcd_;
  OnHealth onHealth_;
  Context ctx_ = Context().withCancel();

  mutable std::shared_mutex mu_;
  // Written only by the mirror's thread, under mu_; read by any.
  Copy copy_;
  int64_t revision_ = 0;  // 0 until loaded
  mutable std::condition_variable_any advanced_;

  std::mutex subMu_;
  OnChange onChange_;
  std::mutex certMu_;
  OnCertificate onCertificate_;  // under certMu_
  std::string certificateTold_;  // under certMu_

  bool faulty_ = false;  // on the mirror's thread
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

}  // namespace nodra::store
