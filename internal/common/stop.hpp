#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "internal/common/mutex.hpp"

namespace common {

// A one-time event that every waiting task sees. Stop() gives it at most
// once; the call that gave it is told so, which doubles as a run-once guard.
class StopSignal {
 public:
  bool Stop() { return source_.request_stop(); }
  bool IsStopped() const { return source_.stop_requested(); }
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// Lets one task wait on several sources at once (queues, a stop token, a
// deadline) without polling: each source calls Notify() when its state
// changes, and the waiter sleeps until the epoch it last saw moves on.
class Waker {
 public:
  using Clock = std::chrono::steady_clock;

  uint64_t Epoch() {
    MutexLock lock(mu_);
    return epoch_;
  }

  void Notify() {
    {
      MutexLock lock(mu_);
      ++epoch_;
    }
    cv_.notify_all();
  }

  // Returns once the epoch differs from `seen`, stop is requested or the
  // deadline passes, whichever is first.
  void WaitUntil(uint64_t seen, std::stop_token stop, Clock::time_point deadline) {
    UniqueLock lock(mu_);
    cv_.wait_until(lock, stop, deadline, [&]() REQUIRES(mu_) { return epoch_ != seen; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
};

}  // namespace common
