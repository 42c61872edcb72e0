#pragma once

#include <asio/io_context.hpp>

namespace common {

// The network's event loop: one io_context, run by one thread of its own
// for the rest of the process from the first call on. Connections live on
// it; other tasks hand it work with asio::post. It is never stopped: the
// program exits without waiting for it, as it does for its other tasks.
asio::io_context& NetworkLoop();

}  // namespace common
