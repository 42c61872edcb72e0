#pragma once

#include <exception>
#include <future>
#include <type_traits>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace common {

// The network's event loop: one io_context, run by one thread of its own
// for the rest of the process from the first call on. Connections live on
// it; other tasks hand it work with asio::post. It is never stopped: the
// program exits without waiting for it, as it does for its other tasks.
asio::io_context& NetworkLoop();

// The completion of a coroutine spawned on the loop (in place of
// asio::detached, which drops an exception): one that ends by throwing (out
// of memory, a thread refused) ends the process with a line, where dropped
// it would leave whoever waits on its result waiting for ever.
inline void RethrowFailure(std::exception_ptr failed) {
  if (failed) std::rethrow_exception(failed);
}

// Whether the caller runs on the network loop's thread.
inline bool OnNetworkLoop() { return NetworkLoop().get_executor().running_in_this_thread(); }

// Runs fn on the network loop and waits for its result; on the loop itself,
// at once. What the loop owns is read and changed there alone. Off the loop
// it returns once what fn posted to the loop has run too: a handler's posts
// are queued only when it returns, so the answer is posted after them.
template <typename Fn>
auto CallOnLoop(Fn&& fn) -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  if (OnNetworkLoop()) return fn();
  std::promise<R> done;
  auto result = done.get_future();
  asio::post(NetworkLoop(), [&] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        asio::post(NetworkLoop(), [&] { done.set_value(); });
      } else {
        asio::post(NetworkLoop(), [&done, value = fn()]() mutable { done.set_value(std::move(value)); });
      }
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  return result.get();
}

}  // namespace common
