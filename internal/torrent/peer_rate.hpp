#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "internal/common/mutex.hpp"

namespace torrent {

// What one connection delivers: the bytes of its stored blocks over a
// sliding window, its round trip, and the ceiling that our per-peer request
// limit allows it. The round trip is the shortest wait from a request to its
// block over the connection's life: with every request slot kept busy, a
// later wait is mostly queueing behind our own requests (for a peer whose
// upload is the limit, five blocks' worth), and only the first requests, or
// those after a pause, find the peer idle. Safe from any task; its lock is
// a leaf.
class PeerRate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerRate(Clock::duration window = std::chrono::seconds(5)) : window_(window) {}

  // A block of `bytes` was stored, `latency` after it was requested.
  void OnBlock(int64_t bytes, Clock::duration latency, Clock::time_point now);

  struct Snapshot {
    double BytesPerSecond = 0;            // over the window (or since its first request, if sooner)
    std::optional<Clock::duration> RoundTrip;
    double Ceiling = 0;                   // bytes per second; 0 while no round trip is known
    int64_t TotalBytes = 0;               // since the connection began
    std::optional<Clock::time_point> FirstBlock;
    std::optional<Clock::time_point> LastBlock;
  };
  // maxRequests blocks of blockSize in flight per round trip make the ceiling.
  Snapshot Get(Clock::time_point now, int maxRequests, int64_t blockSize) const;

 private:
  struct Sample {
    Clock::time_point at;
    int64_t bytes;
  };
  void trim(Clock::time_point now) const REQUIRES(mu_);

  const Clock::duration window_;
  mutable common::Mutex mu_;
  mutable std::deque<Sample> samples_ GUARDED_BY(mu_);  // within the window, oldest first
  int64_t total_ GUARDED_BY(mu_) = 0;
  std::optional<Clock::duration> minLatency_ GUARDED_BY(mu_);  // over the whole connection
  std::optional<Clock::time_point> first_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> since_ GUARDED_BY(mu_);  // when its first block was asked for
  std::optional<Clock::time_point> last_ GUARDED_BY(mu_);
};

}  // namespace torrent
