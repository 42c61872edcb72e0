/*
 * Counts written bytes per file and in total, and turns the counts into a fraction, an average
 * speed, a remaining time and a one-line summary. Both kinds of report go through addBytes, which
 * updates the file's entry and the totals under one exclusive lock. Helpers ending in Locked
 * expect the caller to hold mu_, so one query can combine several of them over a single state.
 */
#include "internal/file/progress.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "internal/common/console.hpp"

namespace file {

Progress::Progress(const std::vector<FileInfo>& files, NowFunc now) : now_(std::move(now)) {
  const auto created = now_();
  files_.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    files_.push_back(FileProgress{static_cast<int64_t>(i), files[i].Path, files[i].Length, 0, false,
                                  created});
    totalBytes_ += files[i].Length;
  }
  // Read again after the table is built, so that building it does not count as elapsed time in the
  // speed.
  startTime_ = now_();
}

std::unique_ptr<Progress> NewProgress(const std::vector<FileInfo>& files) {
  return std::make_unique<Progress>(files);
}

void Progress::AddWrittenBytes(int64_t fileIndex, int64_t bytes) { addBytes(fileIndex, bytes, false); }

void Progress::AddPresentBytes(int64_t fileIndex, int64_t bytes) { addBytes(fileIndex, bytes, true); }

void Progress::addBytes(int64_t fileIndex, int64_t bytes, bool present) {
  // Read before locking, so the caller-supplied clock does not run under mu_.
  const auto now = now_();
  common::WriterLock lock(mu_);
  if (fileIndex < 0 || fileIndex >= static_cast<int64_t>(files_.size())) return;
  FileProgress& f = files_[static_cast<size_t>(fileIndex)];
  f.WrittenBytes += bytes;
  f.LastUpdate = now;
  // An empty file starts incomplete and needs a report of 0 bytes to pass this test (0 >= 0).
  if (f.WrittenBytes >= f.TotalBytes) f.IsComplete = true;
  writtenBytes_ += bytes;
  if (present) presentBytes_ += bytes;
}

double Progress::GetOverallProgress() const {
  common::ReaderLock lock(mu_);
  // With only empty files the division would be 0/0; the result stays 0 even once they are all
  // complete.
  if (totalBytes_ == 0) return 0;
  return static_cast<double>(writtenBytes_) / static_cast<double>(totalBytes_);
}

double Progress::GetOverallProgressPercent() const { return GetOverallProgress() * 100; }

int64_t Progress::GetTotalBytes() const { return totalBytes_; }

int64_t Progress::GetWrittenBytes() const {
  common::ReaderLock lock(mu_);
  return writtenBytes_;
}

// Goes negative when ranges are reported twice: 1400 written of 1000 gives -400.
int64_t Progress::GetRemainingBytes() const {
  common::ReaderLock lock(mu_);
  return totalBytes_ - writtenBytes_;
}

double Progress::speedLocked(Clock::time_point now) const {
  const auto elapsed = std::chrono::duration<double>(now - startTime_).count();
  // No time has passed yet, so there is no rate to divide out.
  if (elapsed == 0) return 0;
  return static_cast<double>(writtenBytes_ - presentBytes_) / elapsed;
}

std::chrono::nanoseconds Progress::etaLocked(Clock::time_point now) const {
  const int64_t remaining = totalBytes_ - writtenBytes_;
  if (remaining <= 0) return std::chrono::nanoseconds(0);
  const double speed = speedLocked(now);
  // Without bytes from this run there is no estimate, and the result is the same 0 as when nothing
  // remains.
  if (!(speed > 0)) return std::chrono::nanoseconds(0);
  // A vanishing speed would overflow the nanosecond count: cap at the largest
  // whole number of seconds it can hold (about 292 years).
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  const double seconds = std::trunc(static_cast<double>(remaining) / speed);
  // Tested before the cast, because converting a double outside the int64_t range is undefined.
  if (!(seconds < static_cast<double>(kMaxSeconds))) return std::chrono::seconds(kMaxSeconds);
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

double Progress::GetDownloadSpeed() const {
  const auto now = now_();
  common::ReaderLock lock(mu_);
  return speedLocked(now);
}

std::chrono::nanoseconds Progress::GetETA() const {
  const auto now = now_();
  common::ReaderLock lock(mu_);
  return etaLocked(now);
}

int64_t Progress::completedLocked() const {
  int64_t n = 0;
  for (const FileProgress& f : files_) n += f.IsComplete ? 1 : 0;
  return n;
}

int64_t Progress::GetCompletedFiles() const {
  common::ReaderLock lock(mu_);
  return completedLocked();
}

int64_t Progress::GetTotalFiles() const {
  common::ReaderLock lock(mu_);
  return static_cast<int64_t>(files_.size());
}

// Compares completed files, not bytes, so excess bytes in one file cannot stand in for another. An
// empty list counts as complete.
bool Progress::IsComplete() const {
  common::ReaderLock lock(mu_);
  return completedLocked() == static_cast<int64_t>(files_.size());
}

bool Progress::IsFileComplete(int64_t fileIndex) const {
  common::ReaderLock lock(mu_);
  if (fileIndex < 0 || fileIndex >= static_cast<int64_t>(files_.size())) return false;
  return files_[static_cast<size_t>(fileIndex)].IsComplete;
}

std::string Progress::GetProgressSummary() const {
  const auto now = now_();
  common::ReaderLock lock(mu_);
  // Computed here because GetOverallProgressPercent would lock mu_ a second time.
  const double percent =
      totalBytes_ == 0 ? 0 : static_cast<double>(writtenBytes_) / static_cast<double>(totalBytes_) * 100;
  return fmt::format("Progress: {:.1f}% ({}/{} files) | Speed: {:.2f} KB/s | ETA: {}", percent,
                     completedLocked(), files_.size(), speedLocked(now) / 1024,
                     common::FormatDuration(etaLocked(now)));
}

}  // namespace file
