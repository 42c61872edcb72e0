#include "internal/file/file_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/file/beneath.hpp"

namespace file {

FileOps SystemFileOps() {
  FileOps ops;
  ops.Open = [](int dirFd, const std::string& relPath, int flags) {
    return OpenBeneath(dirFd, relPath, flags);
  };
  ops.Pwrite = [](int fd, const void* buf, size_t count, off_t offset) -> ssize_t {
    ssize_t n;
    do {
      n = ::pwrite(fd, buf, count, offset);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
  };
  ops.Pread = [](int fd, void* buf, size_t count, off_t offset) -> ssize_t {
    ssize_t n;
    do {
      n = ::pread(fd, buf, count, offset);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
  };
  ops.Fdatasync = [](int fd) {
    int r;
    do {
      r = ::fdatasync(fd);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -errno;
    // A file removed since it was opened (its folder deleted during the
    // run, say) is stored nowhere: the flush kept nothing, and a download
    // would otherwise end "completed" with no file on disk.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return -ENOENT;
    return 0;
  };
  // No retry: the descriptor is gone even when close reports EINTR.
  ops.Close = [](int fd) { return ::close(fd) < 0 ? -errno : 0; };
  return ops;
}

}  // namespace file
