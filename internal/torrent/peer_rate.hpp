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
// the peer idle, or the handshake's. The window is kept in a few dozen slices, so that a fast
// peer's tens of thousands of blocks cost neither memory nor time to sum.
// A plain value: its owner serialises access.
class PeerRate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerRate(Clock::duration window = std::chrono::seconds(5));

  // Our outstanding requests to the peer went from none to some (busy) or
  // from some to none.
  void SetBusy(bool busy, Clock::time_point now);
  // A block of `bytes` was stored, `latency` after it was requested (none
  // when that time says nothing of the round trip).
  void OnBlock(int64_t bytes, std::optional<Clock::duration> latency, Clock::time_point now);

  struct Snapshot {
    double BytesPerSecond = 0;  // over its busy time within the window (while idle, or asked again and no block yet: as of its last busy spell)
    std::optional<Clock::duration> RoundTrip;
    double Ceiling = 0;      // what maxRequests blocks per round trip allow; 0 while unknown
    int64_t Blocks = 0;      // since the connection began
    int64_t TotalBytes = 0;  // since the connection began
    Clock::duration BusySinceFirstBlock{};
    Clock::duration Busy{};  // since its first request
    std::optional<Clock::time_point> FirstBlock;
    std::optional<Clock::time_point> LastBlock;
  };
  // handshake: a round trip measured without any block (the handshake's,
  // kept by the connection; zero when unknown), so that a peer whose
  // uploads queue from its first request on still shows its distance.
  Snapshot Get(Clock::time_point now, int maxRequests, int64_t blockSize,
               Clock::duration handshake = Clock::duration::zero()) const;

 private:
  static constexpr int kSlices = 50;  // the window's resolution: 2 %
  struct Slice {
    int64_t index = 0;  // time since the first block, in slice widths
    int64_t bytes = 0;
    Clock::duration busy{};
  };
  int64_t sliceOf(Clock::time_point t) const;
  Slice& slice(int64_t index);
  // Busy time from `from` to `to` (after the first block) into the slices.
  void addBusy(Clock::time_point from, Clock::time_point to);
  void trim(Clock::time_point now);
  // Bytes per busy second within the window ending at now, busy since
  // `open` (now when idle).
  double windowRate(Clock::time_point now, Clock::time_point open) const;

  Clock::duration window_;
  Clock::duration width_;
  std::deque<Slice> slices_;  // ascending, within the window
  bool busy_ = false;
  double idleRate_ = 0;  // the window's rate when it last went idle
  Clock::time_point busySince_{};
  Clock::duration busyClosed_{};       // closed busy time since the first request
  Clock::duration busyAfterFirst_{};   // closed busy time since the first block
  int64_t blocks_ = 0;
  int64_t total_ = 0;
  std::optional<Clock::duration> minLatency_;  // of its blocks
  std::optional<Clock::time_point> first_;
  std::optional<Clock::time_point> last_;
};

}  // namespace torrent
