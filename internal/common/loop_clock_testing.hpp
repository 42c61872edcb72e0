#pragma once

#include "internal/common/loop_clock.hpp"

namespace common::testing {

// Moves the loop's clock forward; the loop's timers see it within a few
// milliseconds.
inline void AdvanceLoopClock(LoopClock::duration d) {
  LoopClock::moved.store(true, std::memory_order_relaxed);
  LoopClock::offset.fetch_add(d.count(), std::memory_order_relaxed);
}

}  // namespace common::testing
