#include "internal/file/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

namespace file {

namespace {

// Set once the kernel has said it has no openat2.
std::atomic<bool> noOpenat2{false};

// The elements of a relative path; repeated separators and "." are skipped.
// Fails with EXDEV for an absolute path or a ".." element.
int splitElements(const std::string& relPath, std::vector<std::string>& out) {
  if (!relPath.empty() && relPath.front() == '/') return -EXDEV;
  size_t start = 0;
  while (start <= relPath.size()) {
    size_t end = relPath.find('/', start);
    if (end == std::string::npos) end = relPath.size();
    std::string_view e(relPath.data() + start, end - start);
    if (e == "..") return -EXDEV;
    if (!e.empty() && e != ".") out.emplace_back(e);
    start = end + 1;
  }
  return out.empty() ? -ENOENT : 0;
}

// After ENOTDIR from an open with O_NOFOLLOW | O_DIRECTORY: a symbolic link
// reads as ELOOP, like a link at the end of any other O_NOFOLLOW open.
int notDirOrLink(int dirFd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
  return -ENOTDIR;
}

int openatNoFollow(int dirFd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    // O_PATH | O_NOFOLLOW opens a link itself instead of refusing it.
    struct stat st;
    if ((flags & O_PATH) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      return -ELOOP;
    }
    return fd;
  }
  const int err = errno;
  if (err == ENOTDIR && (flags & O_DIRECTORY)) return notDirOrLink(dirFd, name);
  return -err;
}

int openDirElement(int dirFd, const std::string& name) {
  return openatNoFollow(dirFd, name, O_PATH | O_DIRECTORY, 0);
}

int dupDir(int dirFd) {
  const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  return fd >= 0 ? fd : -errno;
}

}  // namespace

int OpenBeneathByWalk(int dirFd, const std::string& relPath, int flags, mode_t mode) {
  std::vector<std::string> elements;
  if (int err = splitElements(relPath, elements); err < 0) return err;
  int cur = dirFd;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    const int next = openDirElement(cur, elements[i]);
    if (cur != dirFd) ::close(cur);
    if (next < 0) return next;
    cur = next;
  }
  const int fd = openatNoFollow(cur, elements.back(), flags, mode);
  if (cur != dirFd) ::close(cur);
  return fd;
}

int OpenBeneath(int dirFd, const std::string& relPath, int flags, mode_t mode) {
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode without O_CREAT or O_TMPFILE (which contains
    // the bits of O_DIRECTORY, hence the full comparison).
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    // EAGAIN: a rename raced with the lookup; the kernel asks for a retry.
    for (int again = 0;;) {
      const long fd = ::syscall(SYS_openat2, dirFd, relPath.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      const int err = errno;
      if (err == EINTR || (err == EAGAIN && ++again < 16)) continue;
      if (err == ENOSYS) {
        noOpenat2.store(true, std::memory_order_relaxed);
        break;
      }
      // Some sandboxes refuse syscalls they do not know with EPERM; the walk
      // gives the real answer, symbolic links refused all the same. A path
      // longer than PATH_MAX whose elements each fit is opened by the walk
      // too, as MakeDirsBeneath created it.
      if (err == EPERM || err == ENAMETOOLONG) break;
      return -err;
    }
  }
  return OpenBeneathByWalk(dirFd, relPath, flags, mode);
}

int MakeDirsBeneath(int dirFd, const std::string& relDir) {
  std::vector<std::string> elements;
  if (int err = splitElements(relDir, elements); err == -ENOENT) {
    return dupDir(dirFd);
  } else if (err < 0) {
    return err;
  }
  int cur = dirFd;
  for (const std::string& e : elements) {
    // An existing link makes mkdirat fail with EEXIST; the open below then
    // refuses it.
    if (::mkdirat(cur, e.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      if (cur != dirFd) ::close(cur);
      return -err;
    }
    const int next = openDirElement(cur, e);
    if (cur != dirFd) ::close(cur);
    if (next < 0) return next;
    cur = next;
  }
  return cur;
}

common::Error BeneathError(int err) {
  switch (err) {
    case ELOOP:
      return common::Error("symbolic link in path", common::ErrorKind::System, err);
    case EXDEV:
      return common::Error("path leaves the output directory", common::ErrorKind::System, err);
    default:
      return common::Error::FromErrno(err);
  }
}

}  // namespace file
