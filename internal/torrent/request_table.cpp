#include "internal/torrent/request_table.hpp"

#include <algorithm>

namespace torrent {

namespace {
// Pieces' nodes kept for reuse: as many pieces as are ever asked for at once.
constexpr std::size_t kSparePieces = 256;
}  // namespace

void RequestTable::append(std::vector<Slot>& slots, List& list, Link Slot::*link, int32_t i) {
  (slots[i].*link) = {list.tail, kNone};
  if (list.tail != kNone) {
    (slots[list.tail].*link).next = i;
  } else {
    list.head = i;
  }
  list.tail = i;
  ++list.count;
}

void RequestTable::unlink(std::vector<Slot>& slots, List& list, Link Slot::*link, int32_t i) {
  const Link l = slots[i].*link;
  if (l.prev != kNone) {
    (slots[l.prev].*link).next = l.next;
  } else {
    list.head = l.next;
  }
  if (l.next != kNone) {
    (slots[l.next].*link).prev = l.prev;
  } else {
    list.tail = l.prev;
  }
  --list.count;
}

const RequestTable::List* RequestTable::peerList(PeerId peer) const {
  const auto it = std::find_if(peers_.begin(), peers_.end(), [&](const auto& e) { return e.first == peer; });
  return it == peers_.end() ? nullptr : &it->second;
}

int32_t RequestTable::findSlot(PeerId peer, int64_t piece, int64_t begin) const {
  const auto it = pieces_.find(piece);
  if (it == pieces_.end()) return kNone;
  for (int32_t i = it->second.head; i != kNone; i = slots_[i].byPiece.next) {
    if (slots_[i].r.peer == peer && slots_[i].r.begin == begin) return i;
  }
  return kNone;
}

bool RequestTable::Add(PeerId peer, int64_t piece, int64_t begin, int64_t length, const Moment& at) {
  if (findSlot(peer, piece, begin) != kNone) return false;
  int32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    i = static_cast<int32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[i].r = {piece, begin, length, peer, at};
  append(slots_, sent_, &Slot::sent, i);
  auto p = std::find_if(peers_.begin(), peers_.end(), [&](const auto& e) { return e.first == peer; });
  if (p == peers_.end()) {
    peers_.emplace_back(peer, List{});
    p = peers_.end() - 1;
  }
  append(slots_, p->second, &Slot::byPeer, i);
  auto q = pieces_.find(piece);
  if (q == pieces_.end()) {
    if (!spare_.empty()) {
      auto node = std::move(spare_.back());
      spare_.pop_back();
      node.key() = piece;
      node.mapped() = List{};
      q = pieces_.insert(std::move(node)).position;
    } else {
      q = pieces_.emplace(piece, List{}).first;
    }
  }
  append(slots_, q->second, &Slot::byPiece, i);
  return true;
}

const RequestTable::Request* RequestTable::Find(PeerId peer, int64_t piece, int64_t begin) const {
  const int32_t i = findSlot(peer, piece, begin);
  return i == kNone ? nullptr : &slots_[i].r;
}

std::optional<RequestTable::Request> RequestTable::Take(PeerId peer, int64_t piece, int64_t begin) {
  const int32_t i = findSlot(peer, piece, begin);
  if (i == kNone) return std::nullopt;
  return takeAt(i);
}

std::optional<RequestTable::Request> RequestTable::takeAt(int32_t i) {
  const Request out = slots_[i].r;
  unlink(slots_, sent_, &Slot::sent, i);
  const auto p = std::find_if(peers_.begin(), peers_.end(), [&](const auto& e) { return e.first == out.peer; });
  unlink(slots_, p->second, &Slot::byPeer, i);
  if (p->second.count == 0) {
    *p = peers_.back();
    peers_.pop_back();
  }
  const auto q = pieces_.find(out.piece);
  unlink(slots_, q->second, &Slot::byPiece, i);
  if (q->second.count == 0) {
    auto node = pieces_.extract(q);
    if (spare_.size() < kSparePieces) spare_.push_back(std::move(node));
  }
  free_.push_back(i);
  return out;
}

int RequestTable::Outstanding(PeerId peer) const {
  const List* list = peerList(peer);
  return list == nullptr ? 0 : list->count;
}

void RequestTable::ClearAsked(int64_t piece, std::span<uint64_t> blocks) const {
  const auto it = pieces_.find(piece);
  if (it == pieces_.end()) return;
  for (int32_t i = it->second.head; i != kNone; i = slots_[i].byPiece.next) {
    const auto b = static_cast<std::size_t>(slots_[i].r.begin / pieces::kBlockSize);
    if (b / 64 < blocks.size()) blocks[b / 64] &= ~(uint64_t{1} << (b % 64));
  }
}

}  // namespace torrent
