#pragma once

#include "internal/common/loop_clock.hpp"

namespace common::testing {

// A wait armed before the clock may move would run its whole real length:
// a program that moves the clock caps the waits from its start.
inline const bool kLoopClockMovable = [] {
  LoopClock::movable.store(true, std::memory_order_relaxed);
  return true;
}();

// Moves the loop's clock forward; the loop's timers see it within a few
// milliseconds.
inline void AdvanceLoopClock(LoopClock::duration d) {
  LoopClock::offset.fetch_add(d.count(), std::memory_order_relaxed);
}

}  // namespace common::testing
