#include "internal/file/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/common/console.hpp"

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

Writer::Writer(std::shared_ptr<const Mapper> mapper, std::string outputDir)
    : mapper_(std::move(mapper)),
      outputDir_(std::move(outputDir)),
      allocator_(NewAllocator(outputDir_)),
      progress_(NewProgress(mapper_->GetAllFiles())) {
  fullPaths_.reserve(mapper_->GetAllFiles().size());
  for (const FileInfo& f : mapper_->GetAllFiles()) fullPaths_.push_back(JoinInsideDir(outputDir_, f.Path));
}

std::unique_ptr<Writer> NewWriter(std::shared_ptr<const Mapper> mapper, std::string outputDir) {
  return std::make_unique<Writer>(std::move(mapper), std::move(outputDir));
}

Writer::~Writer() {
  for (auto& [path, fd] : fileHandles_) ::close(fd);
}

common::Status Writer::Initialize() {
  std::lock_guard lock(mu_);
  if (auto st = CreateDirectories(outputDir_); !st) {
    return common::Error::Wrap("failed to create output directory", st.error());
  }
  const auto& files = mapper_->GetAllFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& full = fullPaths_[i];
    if (!full) return full.error();
    const std::string dir = fs::path(*full).parent_path().string();
    if (auto st = CreateDirectories(dir); !st) {
      return common::Error::Wrap(fmt::format("failed to create directory {}", dir), st.error());
    }
    if (auto st = allocator_.AllocateFile(*full, files[i].Length); !st) {
      return common::Error::Wrap(fmt::format("failed to allocate file {}", *full), st.error());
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

  std::lock_guard lock(mu_);
  int64_t dataOffset = 0;
  for (const FileRange& r : map.FileRanges) {
    const auto& full = fullPaths_[static_cast<size_t>(r.FileIndex)];
    if (!full) return full.error();
    auto fd = getFileHandle(*full);
    if (!fd) {
      return common::Error::Wrap(fmt::format("failed to get file handle for {}", *full), fd.error());
    }
    // pwrite places the bytes at the range's offset, so there is no separate
    // positioning step that could fail.
    int64_t written = 0;
    while (written < r.Length) {
      ssize_t n = ::pwrite(*fd, data.data() + dataOffset + written,
                           static_cast<size_t>(r.Length - written), static_cast<off_t>(r.Offset + written));
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::Error::Wrap(fmt::format("failed to write to file {}", *full),
                                   common::Error::FromErrno(errno));
      }
      if (n == 0) break;
      written += n;
    }
    if (written != r.Length) {
      return common::Errorf("incomplete write to file {}: wrote {}, expected {}", *full, written, r.Length);
    }
    progress_->AddWrittenBytes(r.FileIndex, r.Length);
    common::Print("Updated progress for file {}: Added {} bytes, Total Written: {}/{}\n", r.FilePath,
               r.Length, progress_->GetWrittenBytes(), progress_->GetTotalBytes());
    dataOffset += r.Length;
    common::Print("Piece {}, Writing to {}, fileOffset={}, dataOffset={}, len={}\n", pieceIndex, r.FilePath,
               r.Offset, dataOffset, r.Length);
  }
  // Durability of verified data over throughput. A handle evicted during
  // this call was flushed when it was evicted.
  for (const FileRange& r : map.FileRanges) {
    const auto& full = fullPaths_[static_cast<size_t>(r.FileIndex)];
    if (!full) continue;
    if (auto it = fileHandles_.find(*full); it != fileHandles_.end()) ::fdatasync(it->second);
  }
  common::Print("Wrote piece {} to {} files\n", pieceIndex, map.FileRanges.size());
  return common::Ok();
}

common::Result<int> Writer::getFileHandle(const std::string& fullPath) {
  if (auto it = fileHandles_.find(fullPath); it != fileHandles_.end()) return it->second;
  if (fileHandles_.size() >= kMaxOpenFiles) closeOldestFile();
  // The file exists since Initialize: a missing one is an error, not created.
  int fd;
  do {
    fd = ::open(fullPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::Error::FromErrno(errno);
  fileHandles_.emplace(fullPath, fd);
  return fd;
}

void Writer::closeOldestFile() {
  if (fileHandles_.empty()) return;
  auto it = fileHandles_.begin();
  // Pieces written through this handle may not have been flushed yet when a
  // piece spans more files than the cache holds.
  ::fdatasync(it->second);
  ::close(it->second);
  fileHandles_.erase(it);
}

common::Status Writer::Close() {
  std::lock_guard lock(mu_);
  common::Status result;
  for (auto& [path, fd] : fileHandles_) {
    if (::close(fd) != 0) result = common::Error::FromErrno(errno);
  }
  fileHandles_.clear();
  return result;
}

common::Status Writer::FlushAll() {
  std::lock_guard lock(mu_);
  common::Status result;
  for (auto& [path, fd] : fileHandles_) {
    if (::fdatasync(fd) != 0) result = common::Error::FromErrno(errno);
  }
  return result;
}

size_t Writer::OpenFileCount() const {
  std::lock_guard lock(mu_);
  return fileHandles_.size();
}

}  // namespace file
