#include "internal/common/event_loop.hpp"

#include <thread>

#include <asio/executor_work_guard.hpp>

namespace common {

namespace {

struct Loop {
  asio::io_context io{1};  // run by one thread; other threads only post to it
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

  Loop() {
    std::thread([this] { io.run(); }).detach();
  }
};

}  // namespace

asio::io_context& NetworkLoop() {
  // Never destroyed: its thread may still run while the program exits.
  static Loop* const loop = new Loop;
  return loop->io;
}

}  // namespace common
