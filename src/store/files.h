// File handling shared by the store's parts. The state directory usually
// belongs to the service's user while commands run as root, so whatever is
// written there is opened with O_NOFOLLOW and given its owner through the
// open descriptor: a symlink that the directory's owner plants must never
// steer one of root's writes or chowns to a file elsewhere.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nodra::store {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// Makes path and every missing directory above it with permissions 0700;
// existing ones keep theirs. Error: "mkdir PATH: ...".
Result<> makeDirs(const std::string& path);

// Opens path (relative to dirfd unless absolute; AT_FDCWD for none) with
// O_NOFOLLOW | O_CLOEXEC added to flags. Error: "open PATH: ...", where a
// symlink gives "too many levels of symbolic links".
Result<Fd> openNoFollow(int dirfd, const std::string& path, int flags, mode_t mode = 0600);

// The whole content of path. Error: "open PATH: ..." or "read PATH: ...".
Result<std::string> readWhole(const std::string& path);
// The rest of the open file fd; name is its path for "read NAME: ...".
Result<std::string> readFrom(int fd, const std::string& name);

// Writes all of data to fd; name is the path for the message "write NAME: ...".
Result<> writeAllTo(int fd, std::string_view data, const std::string& name);

struct Owner {
  uid_t uid;
  gid_t gid;
};
// The owner of dir when this process runs as root and dir can be read by
// stat: whoever must own what root writes there. nullopt otherwise.
std::optional<Owner> ownerForRoot(const std::string& dir);
// fchown, repeated when a signal interrupts it; other failures are ignored.
void giveOwner(int fd, const Owner& owner);
// giveOwner for a file that root opened in the owner's directory and that
// may have been made by root: only a regular file with a single link and
// another owner changes, so a hard link planted there never hands the owner
// a file from elsewhere.
void claimForOwner(int fd, const Owner& owner);

// Replaces name in the directory dirfd with data, durably: removes a
// name.tmp left behind, makes it afresh (0600, never through a symlink),
// gives it owner when set before writing, writes and flushes it, renames it
// over name and flushes the directory. shown is the directory's path for
// messages: "remove|open|write|sync|close PATH.tmp: ...", "rename PATH.tmp
// PATH: ...", "sync DIR: ...".
Result<> replaceFile(int dirfd, const std::string& shown, const std::string& name,
                     std::string_view data, const std::optional<Owner>& owner);

// replaceFile in the directory at path dir (which may itself be a symlink:
// it comes from the configuration, not from the directory's owner).
Result<> replaceFileIn(const std::string& dir, const std::string& name, std::string_view data,
                       const std::optional<Owner>& owner);

}  // namespace nodra::store
