#pragma once

#include <future>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>

#include "internal/common/event_loop.hpp"

namespace common::testing {

// Runs fn on the network loop and waits for its result: the download's
// state is the loop's alone, so a test reads and changes it there.
template <typename Fn>
auto OnLoop(Fn&& fn) -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  std::promise<R> done;
  auto result = done.get_future();
  asio::post(NetworkLoop(), [&] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  return result.get();
}

}  // namespace common::testing
