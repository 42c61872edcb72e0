#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/common/result.hpp"
#include "internal/file/allocator.hpp"
#include "internal/file/mapper.hpp"
#include "internal/file/progress.hpp"

namespace file {

// Joins a file's relative path to the output directory and cleans the result
// lexically. Fails, naming the relative path, unless the result lies strictly
// inside the output directory (absolute relative paths are refused).
common::Result<std::string> JoinInsideDir(const std::string& outputDir, const std::string& relPath);

// Owns the output tree of one torrent: creates every file at start, writes
// verified pieces through a bounded cache of open files and flushes them.
class Writer {
 public:
  static constexpr size_t kMaxOpenFiles = 100;

  Writer(std::shared_ptr<const Mapper> mapper, std::string outputDir);
  ~Writer();  // closes whatever is still cached
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Creates the output directory and every file at its full length.
  common::Status Initialize();
  // Writes a whole verified piece into its file ranges and flushes them.
  common::Status WritePiece(int64_t pieceIndex, std::span<const uint8_t> data);
  // Closes every cached file; the last close failure is returned.
  common::Status Close();
  // Flushes every cached file to stable storage; the last failure is returned.
  common::Status FlushAll();

  Progress* GetProgress() const { return progress_.get(); }
  const std::string& GetOutputDirectory() const { return outputDir_; }
  // True when the tracker has seen every byte of every file.
  bool IsComplete() const { return progress_->IsComplete(); }
  size_t OpenFileCount() const;

 private:
  // Both run under mu_.
  common::Result<int> getFileHandle(const std::string& fullPath);
  void closeOldestFile();

  mutable std::mutex mu_;  // guards fileHandles_ and the file work of Initialize/WritePiece/Close
  std::shared_ptr<const Mapper> mapper_;
  std::string outputDir_;
  std::unordered_map<std::string, int> fileHandles_;  // full path -> open descriptor
  Allocator allocator_;
  std::unique_ptr<Progress> progress_;
  // Per file of the mapper, its checked full path or why it was refused;
  // constant after construction.
  std::vector<common::Result<std::string>> fullPaths_;
};

std::unique_ptr<Writer> NewWriter(std::shared_ptr<const Mapper> mapper, std::string outputDir);

}  // namespace file
