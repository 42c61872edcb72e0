/*
 * Creates files of a requested length in one of three ways: with a hole, filled with zeros, or
 * left empty. AllocateFile and AllocateFileAt differ only in how they open the file, so each hands
 * allocate() a callback, and strategy_ picks what happens to the descriptor it returns. KeepFileAt
 * and CreateHoleAt bypass the strategy and set the length with ftruncate. Whichever function
 * receives an open descriptor closes it before returning.
 */
#include "internal/file/allocator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/file/beneath.hpp"

namespace file {

namespace {

common::Error sysError(std::string_view prefix, int err) {
  return common::Error::Wrap(prefix, common::Error::FromErrno(err));
}

// A FIFO or a device node in the file's place would take the pieces (a
// download "completed" into /dev/null, or onto a disk): refused, as
// --continue refuses it. The descriptor is closed then.
common::Result<int> regularOnly(int fd) {
  // The check is made on the open descriptor, not the path, so it holds for the very file that is
  // written later.
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  // Saved at once, since the close below may overwrite errno.
  const int err = errno;
  if (statted && S_ISREG(st.st_mode)) return fd;
  ::close(fd);
  return common::Error::Wrap("failed to create file",
                             statted ? common::Errorf("not a regular file") : common::Error::FromErrno(err));
}

// Creates or truncates the file. O_NOFOLLOW: a symbolic link planted at the
// final element is refused instead of being followed out of the tree.
common::Result<int> createFile(const std::string& filePath) {
  int fd;
  do {
    fd = ::open(filePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::Error::Wrap("failed to create file", BeneathError(errno));
  return regularOnly(fd);
}

common::Result<int> createFileAt(int dirFd, const std::string& relPath) {
  const int fd = OpenBeneath(dirFd, relPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  // OpenBeneath reports failure as a negative errno value in its result, hence the sign change
  // instead of reading errno.
  if (fd < 0) return common::Error::Wrap("failed to create file", BeneathError(-fd));
  return regularOnly(fd);
}

// Writes len bytes at the current position; returns the count written.
common::Result<int64_t> writeAll(int fd, const uint8_t* buf, int64_t len) {
  int64_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, buf + done, static_cast<size_t>(len - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error::FromErrno(errno);
    }
    // A write that takes nothing ends the loop without an error, so the count can fall short of
    // len and callers have to compare it.
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Writes from one static block of zeros: 150000 bytes go out as 65536, 65536 and 18928.
common::Status writeZeros(int fd, int64_t size) {
  static constexpr int64_t kChunk = 65536;
  static const uint8_t zeros[kChunk] = {};
  int64_t remaining = size;
  while (remaining > 0) {
    const int64_t chunk = std::min(remaining, kChunk);
    auto n = writeAll(fd, zeros, chunk);
    if (!n) return common::Error::Wrap("failed to write zeros", n.error());
    // Without this check, remaining would never shrink and the loop would not end.
    if (*n == 0) {
      return common::Error::Wrap("failed to write zeros", common::Errorf("no progress writing"));
    }
    remaining -= *n;
  }
  return common::Ok();
}

}  // namespace

Allocator NewAllocator(std::string outputDir) { return Allocator(std::move(outputDir)); }

// Makes each missing level in turn: for "a/b" it tries "a", then "a/b". An empty dir, which is
// what parent_path gives for a bare file name, succeeds with nothing made. Levels created before a
// failure stay.
common::Status CreateDirectories(const std::string& dir) {
  if (dir.empty()) return common::Ok();
  std::filesystem::path prefix;
  for (const auto& element : std::filesystem::path(dir)) {
    prefix /= element;
    if (element.empty() || element == "/" || element == ".") continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    // EEXIST says only that the name is taken, perhaps by a file. stat follows symbolic links, so
    // a link to a directory is accepted as a level.
    if (err != EEXIST) return common::Error::FromErrno(err);
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) return common::Error::FromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return common::Error::FromErrno(ENOTDIR);
  }
  return common::Ok();
}

common::Status Allocator::AllocateFile(const std::string& filePath, int64_t size) const {
  auto dirs = CreateDirectories(std::filesystem::path(filePath).parent_path().string());
  if (!dirs) return common::Error::Wrap("failed to create directory", dirs.error());
  // Capturing by reference is enough, as allocate runs the callback before it returns.
  return allocate([&filePath] { return createFile(filePath); }, size);
}

common::Status Allocator::AllocateFileAt(int dirFd, const std::string& relPath, int64_t size) const {
  return allocate([dirFd, &relPath] { return createFileAt(dirFd, relPath); }, size);
}

// There is no O_TRUNC here, so bytes already in the file survive up to size. A longer file is cut,
// a shorter one is extended with zeros, and one of the right length is left alone.
common::Status Allocator::KeepFileAt(int dirFd, const std::string& relPath, int64_t size) const {
  if (size < 0) return common::Errorf("invalid size: {}", size);
  // O_NONBLOCK: a FIFO planted in the tree must not hang the open; it is
  // refused below like any other file that is not a regular one.
  const int fd = OpenBeneath(dirFd, relPath, O_RDWR | O_CREAT | O_NONBLOCK, 0666);
  if (fd < 0) return common::Error::Wrap("failed to open file", BeneathError(-fd));
  common::Status result;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    result = sysError("failed to stat file", errno);
  } else if (!S_ISREG(st.st_mode)) {
    result = common::Errorf("not a regular file");
  } else if (st.st_size != size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    result = sysError("failed to set the file's length", errno);
  }
  // The descriptor is closed on every path, but a close error is reported only if nothing failed
  // earlier, so the first cause is kept.
  if (::close(fd) != 0 && result) return sysError("failed to close file", errno);
  return result;
}

common::Status Allocator::CreateHoleAt(int dirFd, const std::string& relPath, int64_t size) const {
  // Checked before the open, which truncates: a bad size leaves an existing file as it was.
  if (size < 0) return common::Errorf("invalid size: {}", size);
  auto fd = createFileAt(dirFd, relPath);
  if (!fd) return std::move(fd).error();
  common::Status result;
  // The file is empty at this point, so its whole length becomes a hole that reads as zeros.
  if (::ftruncate(*fd, static_cast<off_t>(size)) != 0) result = sysError("failed to set the file's length", errno);
  if (::close(*fd) != 0 && result) return sysError("failed to close file", errno);
  return result;
}

common::Status Allocator::allocate(const Creator& create, int64_t size) const {
  switch (strategy_) {
    case AllocationSparse:
      return allocateSparse(create, size);
    case AllocationFull:
      return allocateFull(create, size);
    case AllocationCompact:
      return allocateCompact(create);
  }
  // Reached only when strategy_ holds none of the listed values; create has not run, so no file is
  // touched.
  return common::Errorf("unknown allocation strategy: {}", static_cast<int>(strategy_));
}

// Sets the length by writing a single zero at the last offset: for size 1000 it seeks to 999 and
// writes one byte. Size 0 needs no write, as create already left the file empty.
common::Status Allocator::allocateSparse(const Creator& create, int64_t size) const {
  if (size < 0) return common::Errorf("invalid size: {}", size);
  auto fd = create();
  if (!fd) return std::move(fd).error();
  common::Status result;
  if (size > 0) {
    static const uint8_t zero = 0;
    if (::lseek(*fd, static_cast<off_t>(size - 1), SEEK_SET) < 0) {
      result = sysError("failed to seek", errno);
    } else if (auto n = writeAll(*fd, &zero, 1); !n) {
      result = common::Error::Wrap("failed to write", n.error());
    } else if (*n != 1) {
      result = common::Error::Wrap("failed to write", common::Errorf("short write"));
    }
  }
  if (::close(*fd) != 0) return sysError("failed to close file", errno);
  return result;
}

common::Status Allocator::allocateFull(const Creator& create, int64_t size) const {
  auto fd = create();
  if (!fd) return std::move(fd).error();
  // If this fails partway, the file stays on disk with the zeros written so far.
  common::Status result = writeZeros(*fd, size);
  ::close(*fd);
  return result;
}

// Takes no size: opening the file, which creates or empties it, is all the work.
common::Status Allocator::allocateCompact(const Creator& create) const {
  auto fd = create();
  if (!fd) return std::move(fd).error();
  ::close(*fd);
  return common::Ok();
}

}  // namespace file
