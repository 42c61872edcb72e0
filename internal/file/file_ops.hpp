#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace file {

// The writer's file operations: the seam where tests make the disk fail (a
// full disk, a failing or slow flush, an unreadable sector). Each returns what its system call
// returns on success and -errno on failure.
struct FileOps {
  // Opens relPath below the directory dirFd, following no symbolic link.
  std::function<int(int dirFd, const std::string& relPath, int flags)> Open;
  std::function<ssize_t(int fd, const void* buf, size_t count, off_t offset)> Pwrite;
  std::function<ssize_t(int fd, void* buf, size_t count, off_t offset)> Pread;
  std::function<int(int fd)> Fdatasync;
  std::function<int(int fd)> Close;
};

// The operations of the running system: OpenBeneath, pwrite, pread,
// fdatasync and close, with interrupted calls retried.
FileOps SystemFileOps();

}  // namespace file
