#include "internal/torrent/peer_rate.hpp"

#include <algorithm>

namespace torrent {

void PeerRate::OnBlock(int64_t bytes, Clock::duration latency, Clock::time_point now) {
  common::MutexLock lock(mu_);
  latency = std::max(latency, Clock::duration::zero());
  samples_.push_back({now, bytes});
  total_ += bytes;
  if (!minLatency_ || latency < *minLatency_) minLatency_ = latency;
  if (!first_) {
    first_ = now;
    since_ = now - latency;
  }
  last_ = now;
  trim(now);
}

void PeerRate::trim(Clock::time_point now) const {
  while (!samples_.empty() && now - samples_.front().at > window_) samples_.pop_front();
}

PeerRate::Snapshot PeerRate::Get(Clock::time_point now, int maxRequests, int64_t blockSize) const {
  common::MutexLock lock(mu_);
  trim(now);
  Snapshot s;
  s.TotalBytes = total_;
  s.FirstBlock = first_;
  s.LastBlock = last_;
  int64_t bytes = 0;
  for (const Sample& sample : samples_) bytes += sample.bytes;
  if (since_) {
    // A young connection is measured over its own life, from its first
    // request, not over the whole window.
    const auto span = std::clamp<Clock::duration>(now - *since_, std::chrono::milliseconds(1), window_);
    s.BytesPerSecond = static_cast<double>(bytes) / std::chrono::duration<double>(span).count();
  }
  s.RoundTrip = minLatency_;
  if (s.RoundTrip) {
    const double seconds = std::max(std::chrono::duration<double>(*s.RoundTrip).count(), 1e-4);
    s.Ceiling = static_cast<double>(maxRequests) * static_cast<double>(blockSize) / seconds;
  }
  return s;
}

}  // namespace torrent
