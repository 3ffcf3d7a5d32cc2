// The transaction on state.json: the lock, the read, the step and the write.
//
// Every control session's checker reads the state once per ping interval,
// so with thousands of nodras a parse per read would cost more than all the
// rest of the relay at rest. The last parse of each state.json is therefore
// kept and reused while the file is unchanged. Every write makes a new file
// (a fresh temporary renamed over the old one) and a hand edit changes the
// times, so the file's device, inode, size, modification and change times
// tell whether it is the one parsed; they are taken from the descriptor
// that would be read, under the lock, so a reader sees every change. The
// kept parse also indexes the nodras by fingerprint, the question every
// check asks: comparing it with each stored one was most of a check.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "store/etcd_state.h"
#include "store/files.h"
#include "store/store.h"
#include "util/counters.h"

namespace nodra {
namespace {

struct Version {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  explicit Version(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const Version& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// One version of state.json as decoded, before the migration.
struct Parsed {
  std::optional<Version> version;  // none for a missing file
  State state;
  bool needsMigration = false;
  // Position in state.Nodras of each fingerprint's first record (the views
  // are of the fingerprints in state, which never changes once kept).
  std::unordered_map<std::string_view, size_t> byFingerprint;
};

// The last parse of each state.json this process read, by path.
class ParsedStates {
 public:
  std::shared_ptr<const Parsed> find(const std::string& path, const Version& version) {
    std::lock_guard lock(mu_);
    auto it = byPath_.find(path);
    if (it == byPath_.end() || !(*it->second->version == version)) return nullptr;
    return it->second;
  }
  void keep(const std::string& path, std::shared_ptr<const Parsed> parsed) {
    std::lock_guard lock(mu_);
    // A process works on one state directory; tests make many.
    if (byPath_.size() >= kMaxPaths && !byPath_.contains(path)) byPath_.clear();
    byPath_[path] = std::move(parsed);
  }
  // Before a write: the inode of the version kept may be given to a later
  // file, which then must not be taken for it.
  void forget(const std::string& path) {
    std::lock_guard lock(mu_);
    byPath_.erase(path);
  }

 private:
  static constexpr size_t kMaxPaths = 8;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Parsed>> byPath_;
};

// Never destroyed: transactions may still run on other threads at exit.
ParsedStates& parsedStates() {
  static auto* states = new ParsedStates;
  return *states;
}

// state.json under the lock: the version kept when the file is unchanged,
// else read and decoded (and kept). A missing file is the empty state.
Result<std::shared_ptr<const Parsed>> readState(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::make_shared<const Parsed>();
    return fail(Error::sys("open " + path, errno));
  }
  store::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::sys("read " + path, errno));
  const Version version(st);
  if (auto kept = parsedStates().find(path, version)) return kept;

  auto text = store::readFrom(fd.get(), path);
  if (!text) return fail(text.error());
  auto decoded = decodeState(*text);
  if (!decoded) return fail(Error::wrap(path + ": ", decoded.error()));
  auto parsed = std::make_shared<Parsed>();
  parsed->version = version;
  parsed->state = std::move(*decoded);
  parsed->needsMigration = parsed->state.needsMigration();
  const auto& nodras = parsed->state.Nodras;
  parsed->byFingerprint.reserve(nodras.size());
  for (size_t i = 0; i < nodras.size(); i++)
    parsed->byFingerprint.emplace(nodras[i].Fingerprint, i);
  parsedStates().keep(path, parsed);
  return parsed;
}

// Makes the directory and takes the lock on state.lock, held until the
// descriptor closes. Root gives the lock file to the directory's owner at
// once: made by root, or left root's by an older run, the service running as
// that owner could open it no more and every one of its transactions would
// fail.
Result<store::Fd> lockState(const std::string& dir, const std::optional<store::Owner>& owner) {
  if (auto made = store::makeDirs(dir); !made) return fail(made.error());
  const std::string lockPath = dir + "/state.lock";
  auto lock = store::openNoFollow(AT_FDCWD, lockPath, O_RDWR | O_CREAT, 0600);
  if (!lock) return fail(lock.error());
  if (owner) store::claimForOwner(lock->get(), *owner);
  while (::flock(lock->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error::sys("flock " + lockPath, errno));
  }
  return lock;
}

}  // namespace

Time Store::now() const { return Now ? Now() : Time::now(); }

namespace {

Result<> changeFile(const Store& store, const Store::Step& step) {
  const std::string& dir = store.Dir;
  const auto owner = store::ownerForRoot(dir);
  auto lock = lockState(dir, owner);
  if (!lock) return fail(lock.error());
  const std::string path = dir + "/state.json";
  auto parsed = readState(path);
  if (!parsed) return fail(parsed.error());

  State state = (*parsed)->state;
  state.migrate(store.now());
  auto changed = step(state);
  if (!changed) return fail(changed.error());
  if (!*changed) return {};

  const Time at = store.now();
  std::erase_if(state.Codes, [&](const storedCode& c) { return c.Expires <= at; });
  parsedStates().forget(path);
  return store::replaceFileIn(dir, "state.json", encodeState(state), owner);
}

Result<> lookFile(const Store& store, const Store::Look& look) {
  auto lock = lockState(store.Dir, store::ownerForRoot(store.Dir));
  if (!lock) return fail(lock.error());
  auto parsed = readState(store.Dir + "/state.json");
  if (!parsed) return fail(parsed.error());
  if (!(*parsed)->needsMigration) {
    look((*parsed)->state);
    return {};
  }
  State migrated = (*parsed)->state;
  migrated.migrate(store.now());
  look(migrated);
  return {};
}

// A transaction that failed on its own, not by its step's answer, is a
// fault of the store (a lock, a read, a write, etcd): counted for the
// operator's alerts.
Result<> counted(Result<> r, bool stepFailed) {
  if (!r && !stepFailed) counters::add(counters::Counter::StoreFailed);
  return r;
}

}  // namespace

Result<> Store::with(const Step& step) const { return change(Scope{.everything = true}, step); }

Result<> Store::read(const Look& look) const { return this->look(Scope{.everything = true}, look); }

Result<> Store::change(const Scope& scope, const Step& step) const {
  bool stepFailed = false;
  Step watched = [&](State& state) {
    auto r = step(state);
    stepFailed = !r;
    return r;
  };
  return counted(Etcd ? Etcd->change(scope, watched) : changeFile(*this, watched), stepFailed);
}

Result<> Store::look(const Scope& scope, const Look& look) const {
  return counted(Etcd ? Etcd->look(scope, look) : lookFile(*this, look), false);
}

Result<std::optional<Nodra>> Store::ByFingerprint(std::string_view fingerprint) const {
  std::optional<Nodra> found;
  if (Etcd) {
    auto done = look(Scope{.fingerprints = {std::string(fingerprint)}}, [&](const State& s) {
      for (const Nodra& n : s.Nodras) {
        if (n.Fingerprint == fingerprint) found = n;
      }
    });
    if (!done) return fail(done.error());
    return found;
  }
  {
    auto lock = lockState(Dir, store::ownerForRoot(Dir));
    if (!lock) {
      counters::add(counters::Counter::StoreFailed);
      return fail(lock.error());
    }
    auto parsed = readState(Dir + "/state.json");
    if (!parsed) {
      counters::add(counters::Counter::StoreFailed);
      return fail(parsed.error());
    }
    const Parsed& p = **parsed;
    if (auto it = p.byFingerprint.find(fingerprint); it != p.byFingerprint.end()) {
      found = p.state.Nodras[it->second];
    }
    if (!found || !p.needsMigration) return found;
  }
  // A file an older relay wrote: the migration decides the record's group.
  found.reset();
  auto done = read([&](const State& s) {
    auto it = std::find_if(s.Nodras.begin(), s.Nodras.end(),
                           [&](const Nodra& n) { return n.Fingerprint == fingerprint; });
    if (it != s.Nodras.end()) found = *it;
  });
  if (!done) return fail(done.error());
  return found;
}

}  // namespace nodra
