#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/common/result.hpp"

namespace file {

enum AllocationStrategy : int {
  AllocationSparse = 0,   // full length: a hole and one zero byte at the end
  AllocationFull = 1,     // full length of written zero bytes
  AllocationCompact = 2,  // empty; grows as pieces are written
};

// Creates output files (and their missing parent directories) at full paths.
// Holds no open files between calls.
class Allocator {
 public:
  explicit Allocator(std::string outputDir, AllocationStrategy strategy = AllocationSparse)
      : outputDir_(std::move(outputDir)), strategy_(strategy) {}

  // Creates or truncates filePath and sizes it by the strategy. The final
  // path element is never followed if it is a symbolic link.
  common::Status AllocateFile(const std::string& filePath, int64_t size) const;
  // The same for relPath below the directory dirFd, whose directories exist
  // already: no symbolic link on the way is followed.
  common::Status AllocateFileAt(int dirFd, const std::string& relPath, int64_t size) const;
  // Keeps relPath below dirFd, whatever the strategy: an existing regular
  // file keeps its bytes and only has its length set to size (a shorter one
  // grows sparse, a longer one is cut); a missing one is created sparse. No
  // symbolic link on the way is followed; anything but a regular file fails.
  common::Status KeepFileAt(int dirFd, const std::string& relPath, int64_t size) const;
  // Creates or truncates relPath below dirFd as one hole of size bytes,
  // whatever the strategy: no block is taken until a byte is written.
  common::Status CreateHoleAt(int dirFd, const std::string& relPath, int64_t size) const;

  AllocationStrategy GetStrategy() const { return strategy_; }

 private:
  // Creates or truncates the file; a descriptor or "failed to create file: ...".
  using Creator = std::function<common::Result<int>()>;

  common::Status allocate(const Creator& create, int64_t size) const;
  common::Status allocateSparse(const Creator& create, int64_t size) const;
  common::Status allocateFull(const Creator& create, int64_t size) const;
  common::Status allocateCompact(const Creator& create) const;

  std::string outputDir_;
  AllocationStrategy strategy_;
};

// A sparse allocator for the output directory.
Allocator NewAllocator(std::string outputDir);

// Creates dir and every missing ancestor with permission bits 0755; an
// existing directory is no error. The cause is a system error.
common::Status CreateDirectories(const std::string& dir);

}  // namespace file
