#include "internal/file/writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "internal/common/console.hpp"
#include "internal/file/beneath.hpp"

namespace file {

namespace {

namespace fs = std::filesystem;

common::Error outsideError(const std::string& relPath) {
  return common::Errorf("file path {} is outside the output directory", common::EscapeBytes(relPath));
}

}  // namespace

common::Result<std::string> JoinInsideDir(const std::string& outputDir, const std::string& relPath) {
  // An absolute path would replace the output directory in the join, and a
  // NUL byte would make the system open a shorter path than the one checked.
  if (relPath.empty() || relPath.front() == '/' || relPath.find('\0') != std::string::npos) {
    return outsideError(relPath);
  }
  fs::path base = fs::path(outputDir).lexically_normal();
  if (base.empty()) base = ".";
  const fs::path full = (fs::path(outputDir) / relPath).lexically_normal();
  const fs::path rel = full.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return outsideError(relPath);
  return full.string();
}

Writer::Writer(std::shared_ptr<const Mapper> mapper, std::string outputDir, FileOps ops)
    : mapper_(std::move(mapper)),
      outputDir_(std::move(outputDir)),
      ops_(std::move(ops)),
      allocator_(NewAllocator(outputDir_)),
      progress_(NewProgress(mapper_->GetAllFiles())) {
  // A quarter of the descriptors for files, two each: under a low limit
  // (ulimit -n) a torrent of many files must not starve the sockets.
  if (struct rlimit lim {}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    maxOpenFiles_ = std::clamp<rlim_t>(lim.rlim_cur / 8, 1, kMaxOpenFiles);
  }
  fs::path base = fs::path(outputDir_).lexically_normal();
  if (base.empty()) base = ".";
  targets_.reserve(mapper_->GetAllFiles().size());
  for (const FileInfo& f : mapper_->GetAllFiles()) {
    auto full = JoinInsideDir(outputDir_, f.Path);
    if (!full) {
      targets_.emplace_back(std::move(full).error());
      continue;
    }
    std::string below = fs::path(*full).lexically_relative(base).string();
    if (entry_.empty()) {
      const size_t slash = below.find('/');
      entry_ = below.substr(0, slash);
      entryIsFile_ = slash == std::string::npos;
    }
    targets_.emplace_back(Target{std::move(*full), std::move(below)});
  }
}

std::unique_ptr<Writer> NewWriter(std::shared_ptr<const Mapper> mapper, std::string outputDir, FileOps ops) {
  return std::make_unique<Writer>(std::move(mapper), std::move(outputDir), std::move(ops));
}

Writer::~Writer() {
  fileHandles_.clear();
  if (outDirFd_ >= 0) ::close(outDirFd_);
  if (entryFd_ >= 0) ::close(entryFd_);
}

common::Status Writer::openOutputDir() {
  if (outDirFd_ >= 0) return common::Ok();
  // The output directory is the user's choice and may be reached through
  // symbolic links; only what lies below it is held to none.
  const std::string dir = outputDir_.empty() ? "." : outputDir_;
  int fd;
  do {
    fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::Error::Wrap("failed to open output directory", common::Error::FromErrno(errno));
  outDirFd_ = fd;
  return common::Ok();
}

std::string Writer::EntryPath() const {
  std::string dir = outputDir_.empty() ? "." : outputDir_;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  return common::EscapeBytes(dir + entry_);
}

common::Status Writer::Claim() {
  common::MutexLock lock(mu_);
  return claim();
}

common::Status Writer::claim() {
  if (claimed_) return common::Ok();
  if (auto st = CreateDirectories(outputDir_); !st) {
    return common::Error::Wrap("failed to create output directory", st.error());
  }
  if (auto st = openOutputDir(); !st) return st;
  claimed_ = true;
  // A torrent whose paths were refused has no entry to lock: Initialize
  // reports it.
  if (entry_.empty()) return common::Ok();
  // Two runs of one torrent would each write the other's files: the first
  // keeps them until it exits. Only a lock held elsewhere refuses; an entry
  // that cannot be opened (a symbolic link, a special file) is left for
  // Initialize to refuse, and a file system without locks is written into
  // as before.
  int fd;
  int made;  // 0, or -errno of the entry's creation
  if (entryIsFile_) {
    constexpr int kFlags = O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY;
    fd = OpenBeneath(outDirFd_, entry_, kFlags | O_EXCL, 0666);
    made = fd >= 0 ? 0 : fd;
    if (fd == -EEXIST) fd = OpenBeneath(outDirFd_, entry_, kFlags, 0666);
  } else {
    made = ::mkdirat(outDirFd_, entry_.c_str(), 0755) == 0 ? 0 : -errno;
    fd = OpenBeneath(outDirFd_, entry_, O_RDONLY | O_DIRECTORY);
  }
  madeEntry_ = made == 0;
  // An entry of the other kind (another torrent's folder where this one's
  // file goes, or a file where its folder goes) would fail every file at
  // STEP 5: said now, before a tracker is asked.
  int otherKind = 0;
  if (entryIsFile_ && fd == -EISDIR) {
    otherKind = EISDIR;
  } else if (!entryIsFile_ && fd == -ENOTDIR) {
    otherKind = ENOTDIR;
  }
  if (otherKind != 0) {
    claimed_ = false;
    return common::Errorf("{}: {}", EntryPath(), std::strerror(otherKind));
  }
  // A directory we may not write into fails every file later: say so now,
  // before a tracker is asked, not once the announce is done.
  if (fd < 0 && (made == -EACCES || made == -EPERM)) {
    claimed_ = false;
    return common::Errorf("failed to create {}: {}", EntryPath(), std::strerror(-made));
  }
  if (fd < 0) return common::Ok();
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    claimed_ = false;
    return common::Errorf("another run is writing into {}", EntryPath());
  }
  entryFd_ = fd;
  return common::Ok();
}

void Writer::RemoveEntryIfUnused() {
  common::MutexLock lock(mu_);
  if (!madeEntry_ || entryFd_ < 0) return;
  madeEntry_ = false;
  if (entryIsFile_) {
    // Held under our lock: no other run writes into it meanwhile.
    struct stat st {};
    if (::fstat(entryFd_, &st) == 0 && st.st_size == 0) ::unlinkat(outDirFd_, entry_.c_str(), 0);
  } else {
    ::unlinkat(outDirFd_, entry_.c_str(), AT_REMOVEDIR);  // only if empty
  }
}

common::Status Writer::SelectFiles(const std::vector<bool>& wanted) {
  const auto& files = mapper_->GetAllFiles();
  if (wanted.size() != files.size()) {
    return common::Errorf("a choice of {} files for a torrent of {}", wanted.size(), files.size());
  }
  std::vector<Creation> creation(files.size(), Creation::Skipped);
  for (size_t i = 0; i < files.size(); ++i) {
    if (wanted[i]) creation[i] = Creation::Whole;
  }
  // A piece that holds a wanted file's byte is written whole, into every
  // file it covers.
  for (int64_t piece = 0; piece < mapper_->GetPieceCount(); ++piece) {
    const auto mapping = mapper_->GetPieceMapping(piece);
    if (!mapping) continue;
    const auto& ranges = (*mapping)->FileRanges;
    const bool wantedPiece = std::any_of(ranges.begin(), ranges.end(), [&](const FileRange& r) {
      return wanted[static_cast<size_t>(r.FileIndex)] && r.Length > 0;
    });
    if (!wantedPiece) continue;
    for (const FileRange& r : ranges) {
      Creation& c = creation[static_cast<size_t>(r.FileIndex)];
      if (c == Creation::Skipped) c = Creation::Hole;
    }
  }
  creation_ = std::move(creation);
  return common::Ok();
}

namespace {

// Whether a regular file reads as zeros wherever it holds data, reading at
// most kLimit bytes of it. Such a file carries nothing a new run could lose:
// it is what STEP 5 sizes (a hole and a last zero byte) and what a run that
// reached no peer leaves. Where holes cannot be told, every byte is data.
bool readsAsZeros(int fd, off_t size) {
  constexpr off_t kLimit = off_t{1} << 20;
  char buf[65536];
  off_t read = 0;
  for (off_t pos = 0; pos < size;) {
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return true;  // only a hole from pos on
      data = pos;
    }
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    for (off_t at = data; at < hole;) {
      if (read >= kLimit) return false;
      const auto want = static_cast<size_t>(std::min<off_t>(hole - at, sizeof buf));
      const ssize_t n = ::pread(fd, buf, want, at);
      if (n <= 0) return false;
      if (std::any_of(buf, buf + n, [](char c) { return c != 0; })) return false;
      at += n;
      read += n;
    }
    pos = hole;
  }
  return true;
}

}  // namespace

std::optional<std::string> Writer::FindFileWithData() const {
  common::MutexLock lock(mu_);
  if (outDirFd_ < 0) return std::nullopt;
  for (size_t i = 0; i < targets_.size(); ++i) {
    const auto& target = targets_[i];
    // A file left alone is destroyed by no run.
    if (!target || isPad(i) || creationOf(i) == Creation::Skipped) continue;
    const int fd = OpenBeneath(outDirFd_, target->below, O_PATH);
    if (fd < 0) continue;
    struct stat st {};
    bool data = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    ::close(fd);
    if (data) {
      // Non-blocking: should a FIFO have taken its place since.
      const int readFd = OpenBeneath(outDirFd_, target->below, O_RDONLY | O_NONBLOCK);
      if (readFd >= 0) {
        data = !(::fstat(readFd, &st) == 0 && S_ISREG(st.st_mode) && readsAsZeros(readFd, st.st_size));
        ::close(readFd);
      }
    }
    if (data) return target->full;
  }
  return std::nullopt;
}

common::Status Writer::Initialize(InitMode mode) {
  common::MutexLock lock(mu_);
  if (auto st = claim(); !st) return st;
  // Consecutive files mostly share a directory: keep the last one open.
  std::string dirBelow;
  int dirFd = -1;
  struct CloseDir {
    int& fd;
    ~CloseDir() {
      if (fd >= 0) ::close(fd);
    }
  } closeDir{dirFd};

  const auto& files = mapper_->GetAllFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& target = targets_[i];
    if (!target) return target.error();
    const Creation creation = creationOf(i);
    if (creation == Creation::Skipped || isPad(i)) continue;
    const std::string& below = target->below;
    const size_t slash = below.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : below.substr(0, slash);
    if (dirFd < 0 || dir != dirBelow) {
      if (dirFd >= 0) ::close(dirFd);
      dirFd = MakeDirsBeneath(outDirFd_, dir);
      if (dirFd < 0) {
        const std::string fullDir = fs::path(target->full).parent_path().string();
        return common::Error::Wrap(fmt::format("failed to create directory {}", common::EscapeBytes(fullDir)),
                                   BeneathError(-dirFd));
      }
      dirBelow = dir;
    }
    const std::string name = below.substr(slash == std::string::npos ? 0 : slash + 1);
    const auto st = mode == InitMode::Keep       ? allocator_.KeepFileAt(dirFd, name, files[i].Length)
                     : creation == Creation::Hole ? allocator_.CreateHoleAt(dirFd, name, files[i].Length)
                                                  : allocator_.AllocateFileAt(dirFd, name, files[i].Length);
    if (!st) {
      return common::Error::Wrap(fmt::format("failed to allocate file {}", common::EscapeBytes(target->full)),
                                 st.error());
    }
  }
  common::Print("Initialized file structure in {}\n", outputDir_);
  return common::Ok();
}

common::Status Writer::WritePiece(int64_t pieceIndex, std::span<const uint8_t> data) {
  if (auto st = mapper_->ValidatePieceData(pieceIndex, data); !st) {
    return common::Error::Wrap("piece validation failed", st.error());
  }
  auto mapping = mapper_->GetPieceMapping(pieceIndex);
  if (!mapping) return common::Error::Wrap("failed to get piece mapping", mapping.error());
  const PieceFileMap& map = **mapping;

  int64_t dataOffset = 0;
  size_t filesWritten = 0;
  for (const FileRange& r : map.FileRanges) {
    if (isPad(static_cast<size_t>(r.FileIndex))) {
      // Counted, so that the files' progress reaches its end, but not kept.
      dataOffset += r.Length;
      common::MutexLock lock(printMu_);
      progress_->AddWrittenBytes(r.FileIndex, r.Length);
      continue;
    }
    if (creationOf(static_cast<size_t>(r.FileIndex)) == Creation::Skipped) {
      // A file left alone is not created for a piece that no wanted file
      // needs.
      dataOffset += r.Length;
      continue;
    }
    ++filesWritten;
    const auto& target = targets_[static_cast<size_t>(r.FileIndex)];
    if (!target) return target.error();
    const std::string& full = target->full;
    common::Result<std::shared_ptr<OpenFile>> file = [&] {
      common::MutexLock lock(mu_);
      return getFileHandle(*target);
    }();
    if (!file) {
      return common::Error::Wrap(fmt::format("failed to get file handle for {}", common::EscapeBytes(full)),
                                 file.error());
    }
    const int64_t written = writeRange(**file, data.data() + dataOffset, r.Length, r.Offset);
    if (written < 0) {
      return common::Error::Wrap(fmt::format("failed to write to file {}", common::EscapeBytes(full)),
                                 common::Error::FromErrno(static_cast<int>(-written)));
    }
    if (written != r.Length) {
      return common::Errorf("incomplete write to file {}: wrote {}, expected {}", common::EscapeBytes(full),
                            written, r.Length);
    }
    dataOffset += r.Length;
    {
      common::MutexLock lock(printMu_);
      progress_->AddWrittenBytes(r.FileIndex, r.Length);
      common::Print("Updated progress for file {}: Added {} bytes, Total Written: {}/{}\n",
                    common::EscapeBytes(r.FilePath), r.Length, progress_->GetWrittenBytes(),
                    progress_->GetTotalBytes());
      common::Print("Piece {}, Writing to {}, fileOffset={}, dataOffset={}, len={}\n", pieceIndex,
                    common::EscapeBytes(r.FilePath), r.Offset, dataOffset, r.Length);
    }
    // Durability of verified data over throughput: each file is flushed once
    // its share is written, before the handle is let go. The bytes stay
    // counted when the flush fails: they were written, and the caller treats
    // the error as fatal.
    if (const int rc = flushWritten(**file); rc < 0) return flushError(full, -rc);
  }
  common::Print("Wrote piece {} to {} files\n", pieceIndex, filesWritten);
  return common::Ok();
}

common::Result<bool> Writer::ReadPiece(int64_t pieceIndex, int64_t begin, std::span<uint8_t> out) {
  auto mapping = mapper_->GetPieceMapping(pieceIndex);
  if (!mapping) return common::Error::Wrap("failed to get piece mapping", mapping.error());
  int64_t skip = begin;  // bytes of the piece before `begin` still to pass over
  size_t done = 0;
  for (const FileRange& r : (*mapping)->FileRanges) {
    if (done == out.size()) break;
    if (skip >= r.Length) {
      skip -= r.Length;
      continue;
    }
    const int64_t want = std::min<int64_t>(r.Length - skip, static_cast<int64_t>(out.size() - done));
    if (isPad(static_cast<size_t>(r.FileIndex))) {
      std::memset(out.data() + done, 0, static_cast<size_t>(want));  // never on disk, always zeros
      done += static_cast<size_t>(want);
      skip = 0;
      continue;
    }
    // Not on disk: nothing of this piece is there to check.
    if (creationOf(static_cast<size_t>(r.FileIndex)) == Creation::Skipped) return false;
    const auto& target = targets_[static_cast<size_t>(r.FileIndex)];
    if (!target) return target.error();
    common::Result<std::shared_ptr<OpenFile>> file = [&] {
      common::MutexLock lock(mu_);
      return getFileHandle(*target);
    }();
    if (!file) {
      return common::Error::Wrap(fmt::format("failed to open file {}", common::EscapeBytes(target->full)),
                                 file.error());
    }
    int64_t got = 0;
    while (got < want) {
      const ssize_t n = ops_.Pread((*file)->fd, out.data() + done + got, static_cast<size_t>(want - got),
                                   static_cast<off_t>(r.Offset + skip + got));
      if (n == -EINTR) continue;
      if (n <= 0) return false;  // unreadable, or the file is shorter than it should be
      got += n;
    }
    done += static_cast<size_t>(want);
    skip = 0;
  }
  return done == out.size();
}

void Writer::CountPresentPiece(int64_t pieceIndex) {
  auto mapping = mapper_->GetPieceMapping(pieceIndex);
  if (!mapping) return;
  common::MutexLock lock(printMu_);
  for (const FileRange& r : (*mapping)->FileRanges) progress_->AddPresentBytes(r.FileIndex, r.Length);
}

int64_t Writer::writeRange(OpenFile& file, const uint8_t* data, int64_t length, int64_t offset) {
  int fd = file.fd;
  const auto address = reinterpret_cast<uintptr_t>(data);
  if (file.directUsable.load(std::memory_order_relaxed) &&
      (address | static_cast<uint64_t>(offset) | static_cast<uint64_t>(length)) % kDirectAlignment == 0) {
    fd = file.directFd;
  }
  // pwrite places the bytes at the range's offset, so there is no separate
  // positioning step that could fail.
  int64_t written = 0;
  while (written < length) {
    const ssize_t n = ops_.Pwrite(fd, data + written, static_cast<size_t>(length - written),
                                  static_cast<off_t>(offset + written));
    if (n == -EINTR) continue;
    if (n == -EINVAL && fd == file.directFd) {
      // The file system takes no direct I/O of this shape after all.
      file.directUsable = false;
      fd = file.fd;
      continue;
    }
    if (n < 0) return n;
    if (n == 0) break;
    written += n;
    // A short direct write leaves the rest unaligned.
    if (fd == file.directFd && written < length) fd = file.fd;
  }
  return written;
}

int Writer::flushWritten(OpenFile& file) {
  common::UniqueLock lock(file.syncMu);
  const uint64_t mine = ++file.written;
  for (;;) {
    if (file.flushed >= mine) return 0;
    if (file.flushErr != 0) return -file.flushErr;
    if (!file.flushing) break;
    file.synced.wait(lock);
  }
  // Ours, and every range written up to now, is covered by this flush.
  file.flushing = true;
  const uint64_t covers = file.written;
  lock.unlock();
  const int rc = ops_.Fdatasync(file.fd);
  lock.lock();
  file.flushing = false;
  if (rc < 0) {
    file.flushErr = -rc;
  } else {
    file.flushed = covers;
  }
  file.synced.notify_all();
  return rc < 0 ? rc : 0;
}

common::Error Writer::flushError(const std::string& fullPath, int err) const {
  return common::Error::Wrap(fmt::format("failed to flush file {}", common::EscapeBytes(fullPath)),
                             common::Error::FromErrno(err));
}

common::Result<std::shared_ptr<Writer::OpenFile>> Writer::getFileHandle(const Target& target) {
  if (auto it = fileHandles_.find(target.full); it != fileHandles_.end()) return it->second;
  if (fileHandles_.size() >= maxOpenFiles_) closeOldestFile();
  if (outDirFd_ < 0) {
    if (auto st = openOutputDir(); !st) return std::move(st).error();
  }
  // The file exists since Initialize: a missing one is an error, not created.
  // Read and write: the same handle serves reading pieces back.
  int fd = ops_.Open(outDirFd_, target.below, O_RDWR);
  // Out of descriptors (sockets took them, or other processes): the files
  // kept open for speed give theirs back, and the open is tried again.
  if ((fd == -EMFILE || fd == -ENFILE) && closeIdleFiles()) fd = ops_.Open(outDirFd_, target.below, O_RDWR);
  if (fd < 0) return BeneathError(-fd);
  // Pieces are read back in order: a wider read-ahead window for this file.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Without direct I/O (tmpfs, some network and FUSE file systems) every
  // range goes through the page cache.
  int directFd = ops_.Open(outDirFd_, target.below, O_WRONLY | O_DIRECT);
  if (directFd < 0) directFd = -1;
  auto file = std::make_shared<OpenFile>(&ops_, fd, directFd);
  fileHandles_.emplace(target.full, file);
  return file;
}

void Writer::closeOldestFile() {
  if (fileHandles_.empty()) return;
  // Closed once no piece writes through it any more.
  fileHandles_.erase(fileHandles_.begin());
}

bool Writer::closeIdleFiles() {
  return std::erase_if(fileHandles_, [](const auto& entry) { return entry.second.use_count() == 1; }) > 0;
}

common::Status Writer::Close() {
  common::MutexLock lock(mu_);
  common::Status result;
  for (auto& [path, file] : fileHandles_) {
    // A file still being written is closed by its last writer.
    if (file.use_count() > 1) continue;
    if (const int rc = ops_.Close(std::exchange(file->fd, -1)); rc < 0) result = common::Error::FromErrno(-rc);
  }
  fileHandles_.clear();
  return result;
}

common::Status Writer::FlushAll() {
  common::MutexLock lock(mu_);
  common::Status result;
  for (auto& [path, file] : fileHandles_) {
    if (const int rc = ops_.Fdatasync(file->fd); rc < 0) result = common::Error::FromErrno(-rc);
  }
  return result;
}

size_t Writer::OpenFileCount() const {
  common::MutexLock lock(mu_);
  return fileHandles_.size();
}

}  // namespace file
