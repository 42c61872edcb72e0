#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/common/mutex.hpp"
#include "internal/file/mapper.hpp"

namespace file {

struct FileProgress {
  int64_t FileIndex = 0;
  std::string FilePath;
  int64_t TotalBytes = 0;
  int64_t WrittenBytes = 0;
  bool IsComplete = false;  // set once WrittenBytes reaches TotalBytes; never cleared
  std::chrono::steady_clock::time_point LastUpdate;
};

// Bytes written per output file, with the overall fraction, the average
// speed since creation and the remaining time.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // now is the time source (injectable so tests control elapsed time).
  explicit Progress(const std::vector<FileInfo>& files, NowFunc now = Clock::now);

  // Out-of-range indices are ignored. Nothing is clamped.
  void AddWrittenBytes(int64_t fileIndex, int64_t bytes);
  // Bytes found on disk from an earlier run: they count as written, but not
  // in the speed or the ETA, which are about this run's transfer.
  void AddPresentBytes(int64_t fileIndex, int64_t bytes);

  double GetOverallProgress() const;
  double GetOverallProgressPercent() const;
  int64_t GetTotalBytes() const;
  int64_t GetWrittenBytes() const;
  int64_t GetRemainingBytes() const;
  double GetDownloadSpeed() const;  // bytes written (not present) per second since creation
  std::chrono::nanoseconds GetETA() const;  // whole seconds
  int64_t GetCompletedFiles() const;
  int64_t GetTotalFiles() const;
  bool IsComplete() const;
  bool IsFileComplete(int64_t fileIndex) const;
  // "Progress: %.1f%% (%d/%d files) | Speed: %.2f KB/s | ETA: %v"
  std::string GetProgressSummary() const;

 private:
  void addBytes(int64_t fileIndex, int64_t bytes, bool present) EXCLUDES(mu_);
  double speedLocked(Clock::time_point now) const REQUIRES_SHARED(mu_);
  std::chrono::nanoseconds etaLocked(Clock::time_point now) const REQUIRES_SHARED(mu_);
  int64_t completedLocked() const REQUIRES_SHARED(mu_);

  NowFunc now_;
  mutable common::SharedMutex mu_;
  std::vector<FileProgress> files_ GUARDED_BY(mu_);
  int64_t totalBytes_ = 0;  // constant after construction
  int64_t writtenBytes_ GUARDED_BY(mu_) = 0;  // present bytes included
  int64_t presentBytes_ GUARDED_BY(mu_) = 0;
  Clock::time_point startTime_;  // constant after construction
};

std::unique_ptr<Progress> NewProgress(const std::vector<FileInfo>& files);

}  // namespace file
