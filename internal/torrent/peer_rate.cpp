#include "internal/torrent/peer_rate.hpp"

#include <algorithm>

namespace torrent {

PeerRate::PeerRate(Clock::duration window) : window_(window), width_(std::max(window / kSlices, Clock::duration(1))) {}

int64_t PeerRate::sliceOf(Clock::time_point t) const { return (t - *first_) / width_; }

PeerRate::Slice& PeerRate::slice(int64_t index) {
  auto it = std::lower_bound(slices_.begin(), slices_.end(), index,
                             [](const Slice& s, int64_t i) { return s.index < i; });
  if (it == slices_.end() || it->index != index) it = slices_.insert(it, Slice{index});
  return *it;
}

void PeerRate::addBusy(Clock::time_point from, Clock::time_point to) {
  while (from < to) {
    const int64_t index = sliceOf(from);
    const Clock::time_point end = std::min(to, *first_ + (index + 1) * width_);
    slice(index).busy += end - from;
    from = end;
  }
}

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
    if (now > from) {
      busyAfterFirst_ += now - from;
      addBusy(std::max(from, now - window_), now);
    }
  }
  trim(now);
  if (first_) idleRate_ = windowRate(now, now);
}

double PeerRate::windowRate(Clock::time_point now, Clock::time_point open) const {
  // The last kSlices slices and the one under way: the window, to a slice.
  const int64_t oldest = sliceOf(now) - kSlices;
  int64_t bytes = 0;
  Clock::duration busy{};
  for (const Slice& slice : slices_) {
    if (slice.index < oldest) continue;
    bytes += slice.bytes;
    busy += slice.busy;
  }
  if (now > open) busy += now - std::max(open, *first_ + oldest * width_);
  if (busy <= Clock::duration::zero()) return 0;
  return static_cast<double>(bytes) / std::chrono::duration<double>(busy).count();
}

void PeerRate::OnBlock(int64_t bytes, std::optional<Clock::duration> latency, Clock::time_point now) {
  ++blocks_;
  total_ += bytes;
  if (latency) {
    latency = std::max(*latency, Clock::duration::zero());
    if (!minLatency_ || *latency < *minLatency_) minLatency_ = latency;
  }
  last_ = now;
  if (!first_) {
    first_ = now;  // its bytes came over the first round trip: not counted
    return;
  }
  slice(sliceOf(now)).bytes += bytes;
  trim(now);
}

void PeerRate::trim(Clock::time_point now) {
  if (!first_) return;
  const int64_t oldest = sliceOf(now) - kSlices;
  while (!slices_.empty() && slices_.front().index < oldest) slices_.pop_front();
}

PeerRate::Snapshot PeerRate::Get(Clock::time_point now, int maxRequests, int64_t blockSize,
                                 Clock::duration handshake) const {
  Snapshot s;
  s.Blocks = blocks_;
  s.TotalBytes = total_;
  s.FirstBlock = first_;
  s.LastBlock = last_;
  s.Busy = busyClosed_ + (busy_ ? now - busySince_ : Clock::duration::zero());
  if (first_) {
    const auto open = busy_ ? std::max(busySince_, *first_) : now;
    s.BusySinceFirstBlock = busyAfterFirst_ + (now > open ? now - open : Clock::duration::zero());
    // Not asked now: what it did while it last was, however long ago (a
    // peer that waits for a place is weighed by that).
    // Asked again and no block of this spell yet: a peer that waited longer
    // than the window would read as nothing until its next block comes, and
    // give its place straight back.
    const bool fresh = busy_ && idleRate_ > 0 && (!last_ || *last_ < busySince_);
    s.BytesPerSecond = busy_ && !fresh ? windowRate(now, open) : idleRate_;
  }
  s.RoundTrip = minLatency_;
  if (handshake > Clock::duration::zero() && (!s.RoundTrip || handshake < *s.RoundTrip)) s.RoundTrip = handshake;
  if (s.RoundTrip) {
    // Loopback answers within microseconds: the floor keeps the ceiling finite.
    const double seconds = std::max(std::chrono::duration<double>(*s.RoundTrip).count(), 1e-4);
    s.Ceiling = static_cast<double>(maxRequests) * static_cast<double>(blockSize) / seconds;
  }
  return s;
}

}  // namespace torrent
