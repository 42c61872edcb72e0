#include "internal/torrent/request_table.hpp"

#include <algorithm>

namespace torrent {

bool RequestTable::Add(PeerId peer, int64_t piece, int64_t begin, int64_t length, const Moment& at) {
  if (Find(peer, piece, begin) != nullptr) return false;
  requests_.push_back({piece, begin, length, peer, at});
  const auto c = std::find_if(counts_.begin(), counts_.end(), [&](const auto& e) { return e.first == peer; });
  if (c != counts_.end()) {
    ++c->second;
  } else {
    counts_.emplace_back(peer, 1);
  }
  return true;
}

const RequestTable::Request* RequestTable::Find(PeerId peer, int64_t piece, int64_t begin) const {
  const auto it = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) {
    return r.peer == peer && r.piece == piece && r.begin == begin;
  });
  return it == requests_.end() ? nullptr : &*it;
}

std::optional<RequestTable::Request> RequestTable::Take(PeerId peer, int64_t piece, int64_t begin) {
  return TakeFirst([&](const Request& r) { return r.peer == peer && r.piece == piece && r.begin == begin; });
}

std::optional<RequestTable::Request> RequestTable::takeAt(std::size_t i) {
  const Request out = requests_[i];
  // Shifted, not swapped: the order stays the order they were sent in.
  requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(i));
  const auto c = std::find_if(counts_.begin(), counts_.end(), [&](const auto& e) { return e.first == out.peer; });
  if (--c->second == 0) {
    *c = counts_.back();
    counts_.pop_back();
  }
  return out;
}

int RequestTable::Outstanding(PeerId peer) const {
  const auto c = std::find_if(counts_.begin(), counts_.end(), [&](const auto& e) { return e.first == peer; });
  return c == counts_.end() ? 0 : c->second;
}

void RequestTable::ClearAsked(int64_t piece, std::span<uint64_t> blocks) const {
  for (const Request& r : requests_) {
    if (r.piece != piece) continue;
    const auto b = static_cast<std::size_t>(r.begin / pieces::kBlockSize);
    if (b / 64 < blocks.size()) blocks[b / 64] &= ~(uint64_t{1} << (b % 64));
  }
}

}  // namespace torrent
