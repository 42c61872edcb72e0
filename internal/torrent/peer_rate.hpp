#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace torrent {

// What one connection delivers while we ask it for something: bytes of its
// stored blocks over the time it had requests of ours outstanding (busy),
// within a sliding window, so that a peer left idle (nothing of ours to ask
// it for) does not look slow. Measured from its first block: the first round
// trip is the request's way out, not the peer's pace. The round trip is the
// shortest wait from a request to its block over the connection's life:
// with every request slot busy a later wait is mostly queueing behind our
// own requests, and only the first requests, or those after a pause, find
// the peer idle. A plain value: its owner serialises access.
class PeerRate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerRate(Clock::duration window = std::chrono::seconds(5)) : window_(window) {}

  // Our outstanding requests to the peer went from none to some (busy) or
  // from some to none.
  void SetBusy(bool busy, Clock::time_point now);
  // A block of `bytes` was stored, `latency` after it was requested.
  void OnBlock(int64_t bytes, Clock::duration latency, Clock::time_point now);

  struct Snapshot {
    double BytesPerSecond = 0;  // over its busy time within the window
    std::optional<Clock::duration> RoundTrip;
    double Ceiling = 0;      // what maxRequests blocks per round trip allow; 0 while unknown
    int64_t Blocks = 0;      // since the connection began
    int64_t TotalBytes = 0;  // since the connection began
    Clock::duration BusySinceFirstBlock{};
    Clock::duration Busy{};  // since its first request
    std::optional<Clock::time_point> FirstBlock;
    std::optional<Clock::time_point> LastBlock;
  };
  Snapshot Get(Clock::time_point now, int maxRequests, int64_t blockSize) const;

 private:
  struct Sample {
    Clock::time_point at;
    int64_t bytes;
  };
  struct Span {  // busy, after the first block
    Clock::time_point from, to;
  };
  // Busy time within [from, now], counted from the first block.
  Clock::duration busyAfter(Clock::time_point from, Clock::time_point now) const;
  void trim(Clock::time_point now);

  Clock::duration window_;
  std::deque<Sample> samples_;  // after the first block, within the window
  std::deque<Span> spans_;      // closed busy spans, within the window
  bool busy_ = false;
  Clock::time_point busySince_{};
  Clock::duration busyClosed_{};  // closed busy time since the first request
  int64_t blocks_ = 0;
  int64_t total_ = 0;
  std::optional<Clock::duration> minLatency_;
  std::optional<Clock::time_point> first_;
  std::optional<Clock::time_point> last_;
};

}  // namespace torrent
