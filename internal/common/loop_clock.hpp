#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include <asio/basic_waitable_timer.hpp>
#include <asio/wait_traits.hpp>

namespace common {

// The steady clock, plus an offset that only tests move: the loop's timers
// and the deadlines they serve read it, so a test can jump past a two-minute
// keep-alive without waiting two minutes.
struct LoopClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<LoopClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    return time_point(std::chrono::steady_clock::now().time_since_epoch() + Offset());
  }

  // The same instant on the steady clock, for those that compare with it.
  static std::chrono::steady_clock::time_point ToSteady(time_point t) noexcept {
    return std::chrono::steady_clock::time_point(t.time_since_epoch() - Offset());
  }
  static time_point FromSteady(std::chrono::steady_clock::time_point t) noexcept {
    return time_point(t.time_since_epoch() + Offset());
  }

  static duration Offset() noexcept { return duration(offset.load(std::memory_order_relaxed)); }

  // Moved only by common::testing::AdvanceLoopClock; movable is set by
  // that test header before any timer is armed.
  static inline std::atomic<rep> offset{0};
  static inline std::atomic<bool> movable{false};
};

// A timer waits in real time for what it computed from the clock; where a
// test may move the clock, each wait is cut short so the timer looks at the
// clock again soon after a move. Elsewhere waits pass through whole.
struct LoopWaitTraits {
  static constexpr std::chrono::milliseconds kRecheck{5};

  static LoopClock::duration to_wait_duration(const LoopClock::duration& d) {
    if (!LoopClock::movable.load(std::memory_order_relaxed)) return d;
    return std::min<LoopClock::duration>(d, kRecheck);
  }
  static LoopClock::duration to_wait_duration(const LoopClock::time_point& t) {
    // "Never" (time_point::max) must not overflow.
    if (t == LoopClock::time_point::max()) return to_wait_duration(LoopClock::duration::max());
    return to_wait_duration(t - LoopClock::now());
  }
};

using LoopTimer = asio::basic_waitable_timer<LoopClock, LoopWaitTraits>;

}  // namespace common
