#include "store/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nodra::store {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<> makeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::sys("mkdir " + path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') slash--;
  if (slash != std::string::npos && slash > 0) {
    if (auto up = makeDirs(path.substr(0, slash)); !up) return up;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::sys("mkdir " + path, errno));
  }
  return {};
}

Result<Fd> openNoFollow(int dirfd, const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::sys("open " + path, errno));
  return Fd(fd);
}

Result<std::string> readWhole(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(Error::sys("open " + path, errno));
  Fd fd(raw);
  return readFrom(fd.get(), path);
}

Result<std::string> readFrom(int fd, const std::string& name) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::sys("read " + name, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<> writeAllTo(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::sys("write " + name, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::optional<Owner> ownerForRoot(const std::string& dir) {
  if (::geteuid() != 0) return std::nullopt;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return Owner{st.st_uid, st.st_gid};
}

void giveOwner(int fd, const Owner& owner) {
  while (::fchown(fd, owner.uid, owner.gid) != 0 && errno == EINTR) {
  }
}

void claimForOwner(int fd, const Owner& owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  if (st.st_uid == owner.uid && st.st_gid == owner.gid) return;
  giveOwner(fd, owner);
}

namespace {

Result<> syncFd(int fd, const std::string& name) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::sys("sync " + name, errno));
  }
  return {};
}

}  // namespace

Result<> replaceFile(int dirfd, const std::string& shown, const std::string& name,
                     std::string_view data, const std::optional<Owner>& owner) {
  const std::string tmp = name + ".tmp";
  const std::string tmpPath = shown + "/" + tmp;
  // A temporary left behind is never written into: it may belong to root
  // (a write that failed half-way), have a wider mode, or be a hard link
  // to a file elsewhere. It goes, and a fresh one is made.
  if (::unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(Error::sys("remove " + tmpPath, errno));
  }
  {
    auto fd = openNoFollow(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return fail(Error::sys("open " + tmpPath, fd.error().code().value()));
    // Owned by the directory's owner before it holds anything, so whatever
    // happens next it never blocks that user's own writes.
    if (owner) giveOwner(fd->get(), *owner);
    if (auto w = writeAllTo(fd->get(), data, tmpPath); !w) return w;
    // On stable storage before the rename makes it the file: after a power
    // loss the name holds the old content or the new, never an empty file.
    if (auto synced = syncFd(fd->get(), tmpPath); !synced) return synced;
    if (::close(fd->release()) != 0 && errno != EINTR) {
      return fail(Error::sys("close " + tmpPath, errno));
    }
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    return fail(Error::sys("rename " + tmpPath + " " + shown + "/" + name, errno));
  }
  // The rename itself lasts only once the directory is on stable storage.
  return syncFd(dirfd, shown);
}

Result<> replaceFileIn(const std::string& dir, const std::string& name, std::string_view data,
                       const std::optional<Owner>& owner) {
  int raw;
  do {
    raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(Error::sys("open " + dir + "/" + name + ".tmp", errno));
  Fd fd(raw);
  return replaceFile(fd.get(), dir, name, data, owner);
}

}  // namespace nodra::store
