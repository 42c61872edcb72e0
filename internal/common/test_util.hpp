#pragma once

#include <utility>

#include "internal/common/event_loop.hpp"

namespace common::testing {

// The download's state is the loop's alone: a test reads and changes it there.
template <typename Fn>
auto OnLoop(Fn&& fn) {
  return CallOnLoop(std::forward<Fn>(fn));
}

}  // namespace common::testing
