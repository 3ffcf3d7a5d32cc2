// A serving relay's place in its set: one lease, kept alive every few
// seconds, under which the relay announces itself (members/<id>) and claims
// the name of every nodra whose session it holds (owners/<name>). When the
// relay dies, etcd ends the lease and its announcement and claims go with
// it; the others need not wait for that to take its nodras over, since a
// newer claim simply overwrites an older one.
//
// A lease found gone (the relay was cut off from etcd longer than its
// life) is granted anew, and the announcement and the claims are made
// again; a claim only while nobody else has made one meanwhile, since then
// the nodra has moved on.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "store/etcd_state.h"
#include "util/context.h"
#include "util/error.h"

namespace nodra::store {

class EtcdMember {
 public:
  struct Announcement {
    std::string address;   // the relay's public IPv4 address
    std::string address6;  // its IPv6 address, or empty
    std::string forward;   // where the other members reach it, "HOST:PORT"
  };
  // The value of owners/<name>.
  struct Claim {
    std::string member;
    std::string fingerprint;
  };
  // The value of members/<id> without its time of start; nullopt when it
  // does not read or names no forward address.
  static std::optional<Announcement> decodeAnnouncement(std::string_view text);
  static std::string encodeClaim(const Claim& c);
  static std::optional<Claim> decodeClaim(std::string_view text);

  // Picks an ID and starts the thread that holds the lease. Fails with the
  // system's error when no thread can be made; etcd not answering is no
  // failure: the thread keeps trying.
  static Result<std::shared_ptr<EtcdMember>> Start(std::shared_ptr<const EtcdState> etcd,
                                                   Announcement announcement);
  ~EtcdMember();
  EtcdMember(const EtcdMember&) = delete;
  EtcdMember& operator=(const EtcdMember&) = delete;

  const std::string& id() const { return id_; }
  // The lease the member's keys live under now; 0 while there is none.
  int64_t lease();

  // Claims name for the session of fingerprint, over any older claim, and
  // returns the claim's revision. Blocks: call it off the I/O threads. While
  // etcd does not answer (or before the first lease) it fails, and the
  // claim is made later, when the lease is there, only while nobody else's.
  Result<int64_t> claim(const std::string& name, const std::string& fingerprint);
  // Gives the name up when the claim there is still the one made for this
  // session (revision as claim returned; 0 for one not made yet). Blocks.
  void release(const std::string& name, int64_t revision);

  // Revokes the lease, so the set sees this relay gone at once, and ends
  // the thread. Not needed before a process dies: the lease ends anyway.
  void Stop();

 private:
  EtcdMember(std::shared_ptr<const EtcdState> etcd, Announcement a, std::string id)
      : etcd_(std::move(etcd)), announcement_(std::move(a)), id_(std::move(id)) {}
  void run();
  // Grants a lease and announces; then makes every claim not made yet.
  Result<> join();
  Result<> reclaim();
  std::string key(std::string_view rest) const { return etcd_->prefix() + std::string(rest); }

  std::shared_ptr<const EtcdState> etcd_;
  Announcement announcement_;
  std::string id_;
  Context ctx_ = Context().withCancel();

  std::mutex mu_;
  int64_t lease_ = 0;  // 0 while there is none
  // Every claim this relay holds or still has to make, by name: the
  // fingerprint and the claim's revision (0: not made).
  std::map<std::string, std::pair<std::string, int64_t>> claims_;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

}  // namespace nodra::store
