#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "internal/common/mutex.hpp"

namespace common {

// Text for a descriptor, written by a thread of its own: whoever appends
// waits only while the queue is full, never on the reader (a pager, Ctrl+S
// on a terminal, a pipe nobody reads). Appended text is written in order,
// in batches: once a batch has gathered, or a short lag after the first
// byte. Write errors drop what was being written, as a log must not end
// the program.
class OutputQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{16} << 20;
  static constexpr std::size_t kBatch = std::size_t{64} << 10;
  static constexpr std::chrono::milliseconds kLag{50};

  explicit OutputQueue(int fd, std::size_t capacity = kDefaultCapacity);
  // Stops the writer once what was appended is written; a reader that never
  // reads again keeps it waiting.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues the text; waits while it does not fit (a text larger than the
  // whole queue waits for an empty one).
  void Append(std::string_view text) EXCLUDES(mu_);
  // Ends the lag: what is queued is written now, without waiting for it.
  void Nudge() EXCLUDES(mu_);
  // Returns once everything appended before it has been written (or failed).
  void Drain() EXCLUDES(mu_);
  // As Drain, but gives up, returning false, once no byte has been written
  // for `stalled`: a reader that went on reading, however slowly, gets
  // everything; one that stopped does not hold the caller for ever.
  bool DrainUnlessStalled(std::chrono::milliseconds stalled) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  void writeAll(std::string_view text) EXCLUDES(mu_);

  const int fd_;
  const std::size_t capacity_;
  Mutex mu_;  // a leaf
  std::condition_variable_any changed_;  // data, space, drained or stop
  std::string pending_ GUARDED_BY(mu_);
  std::size_t writing_ GUARDED_BY(mu_) = 0;  // bytes taken by the writer, not yet written
  std::uint64_t written_ GUARDED_BY(mu_) = 0;  // every byte out so far: the reader's progress
  int draining_ GUARDED_BY(mu_) = 0;  // drains waiting: no lag
  bool nudged_ GUARDED_BY(mu_) = false;  // no lag for what is queued now
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread writer_;
};

}  // namespace common
