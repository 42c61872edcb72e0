#pragma once
// Reads of the download's records that only tests make.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/torrent/request_table.hpp"

namespace torrent {

struct RequestTableProbe {
  // Every request out, oldest first.
  static std::vector<RequestTable::Request> All(const RequestTable& t) {
    std::vector<RequestTable::Request> out;
    for (int32_t i = t.sent_.head; i != RequestTable::kNone; i = t.slots_[i].sent.next) out.push_back(t.slots_[i].r);
    return out;
  }
  // Peers asked for the block.
  static int Askers(const RequestTable& t, int64_t piece, int64_t begin) {
    const auto all = All(t);
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const RequestTable::Request& r) {
      return r.piece == piece && r.begin == begin;
    }));
  }
};

}  // namespace torrent
