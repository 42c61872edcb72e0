#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/common/buffer.hpp"
#include "internal/peer/connection.hpp"
#include "internal/torrent/peer_rate.hpp"

namespace torrent {

// One connection in the download, as the scheduler and the places see it.
// Identity is the connection, not the peer id: two connections may come
// from peers with the same id. Fixed once made, but for the rate.
struct PeerEntry {
  std::shared_ptr<peer::Connection> conn;
  common::Bytes20 key{};  // the request manager's key: unique per connection
  std::string name;       // "%x" of the id's first 8 bytes, for log lines
  std::optional<std::size_t> poolIndex;  // its address in the peer pool
  std::chrono::steady_clock::time_point added;
  PeerRate rate;
};

}  // namespace torrent

