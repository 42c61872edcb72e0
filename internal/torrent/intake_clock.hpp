#pragma once

#include <chrono>

namespace torrent {

// A point on a peer's intake clock: the wall time, and how long its intake
// had waited on the storage tasks by then.
struct Moment {
  std::chrono::steady_clock::time_point At{};
  std::chrono::steady_clock::duration Stalled{};
  // The wall time less the waits: a time line on which the peer is asked and
  // answers as if our disk never held it up.
  std::chrono::steady_clock::time_point Intake() const { return At - Stalled; }
};

// Tells, for one peer, time spent waiting on it from time spent waiting on
// our own disk. While a piece it completed waits for a storage task, its
// reader reads nothing, so none of its blocks arrive: that time is not the
// peer's to answer for. On the network loop only, as its peer's record: the
// waits it brackets are the loop's own.
class IntakeClock {
 public:
  using Clock = std::chrono::steady_clock;

  Moment Now() const { return At(Clock::now()); }
  // The same at wall time `now` (a clock of the caller's; the stalls are
  // timed on the steady clock).
  Moment At(Clock::time_point now) const;
  // Time from `since` to `now` during which intake was not held up.
  static Clock::duration Between(const Moment& since, const Moment& now);

  // Around a wait for the storage tasks.
  void BeginStall();
  void EndStall();

 private:
  int waiting_ = 0;
  Clock::time_point since_;   // start of the current stall
  Clock::duration total_{};   // of the stalls that ended
};

}  // namespace torrent
