#include "internal/torrent/peer_rate.hpp"

#include <algorithm>

namespace torrent {

void PeerRate::SetBusy(bool busy, Clock::time_point now) {
  if (busy == busy_) return;
  busy_ = busy;
  if (busy) {
    busySince_ = now;
    return;
  }
  busyClosed_ += now - busySince_;
  if (first_) {
    const auto from = std::max(busySince_, *first_);
    if (now > from) spans_.push_back({from, now});
  }
  trim(now);
}

void PeerRate::OnBlock(int64_t bytes, Clock::duration latency, Clock::time_point now) {
  latency = std::max(latency, Clock::duration::zero());
  ++blocks_;
  total_ += bytes;
  if (!minLatency_ || latency < *minLatency_) minLatency_ = latency;
  last_ = now;
  if (!first_) {
    first_ = now;  // its bytes came over the first round trip: not counted
    return;
  }
  samples_.push_back({now, bytes});
  trim(now);
}

void PeerRate::trim(Clock::time_point now) {
  while (!samples_.empty() && now - samples_.front().at > window_) samples_.pop_front();
  while (!spans_.empty() && now - spans_.front().to > window_) spans_.pop_front();
}

PeerRate::Clock::duration PeerRate::busyAfter(Clock::time_point from, Clock::time_point now) const {
  if (!first_) return {};
  from = std::max(from, *first_);
  Clock::duration busy{};
  for (const Span& s : spans_) {
    const auto a = std::max(s.from, from);
    if (s.to > a) busy += s.to - a;
  }
  if (busy_) {
    const auto a = std::max(busySince_, from);
    if (now > a) busy += now - a;
  }
  return busy;
}

PeerRate::Snapshot PeerRate::Get(Clock::time_point now, int maxRequests, int64_t blockSize) const {
  Snapshot s;
  s.Blocks = blocks_;
  s.TotalBytes = total_;
  s.FirstBlock = first_;
  s.LastBlock = last_;
  s.Busy = busyClosed_ + (busy_ ? now - busySince_ : Clock::duration::zero());
  if (first_) {
    s.BusySinceFirstBlock = busyAfter(*first_, now);
    int64_t bytes = 0;
    for (const Sample& sample : samples_) {
      if (now - sample.at <= window_) bytes += sample.bytes;
    }
    const auto busy = busyAfter(now - window_, now);
    if (busy > Clock::duration::zero()) {
      s.BytesPerSecond = static_cast<double>(bytes) / std::chrono::duration<double>(busy).count();
    }
  }
  s.RoundTrip = minLatency_;
  if (s.RoundTrip) {
    // Loopback answers within microseconds: the floor keeps the ceiling finite.
    const double seconds = std::max(std::chrono::duration<double>(*s.RoundTrip).count(), 1e-4);
    s.Ceiling = static_cast<double>(maxRequests) * static_cast<double>(blockSize) / seconds;
  }
  return s;
}

}  // namespace torrent
