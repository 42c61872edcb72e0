#pragma once
// Reads of the download's records that only tests make.

#include <algorithm>
#include <cstdint>
#include <span>

#include "internal/torrent/request_table.hpp"

namespace torrent {

struct RequestTableProbe {
  // Every request out, oldest first.
  static std::span<const RequestTable::Request> All(const RequestTable& t) { return t.requests_; }
  // Peers asked for the block.
  static int Askers(const RequestTable& t, int64_t piece, int64_t begin) {
    return static_cast<int>(std::count_if(t.requests_.begin(), t.requests_.end(), [&](const RequestTable::Request& r) {
      return r.piece == piece && r.begin == begin;
    }));
  }
};

}  // namespace torrent
