/*
 * Keeps the outstanding block requests in one slot vector and threads each slot by index through
 * several doubly linked lists, so one entry can be reached by send order, peer, piece or block.
 * Adding a request links its slot into all of them; every removal ends in takeAt, which undoes all
 * of them together and recycles the slot. Empty peer entries are dropped and empty piece nodes are
 * set aside for reuse, so an entry in either container means at least one request is out.
 */
#include "internal/torrent/request_table.hpp"

#include <algorithm>

namespace torrent {

namespace {
// Pieces' nodes kept for reuse: as many pieces as are ever asked for at once.
constexpr std::size_t kSparePieces = 256;
// A kept node holds its piece's per-block lists: pieces of up to 16 MiB
// are kept, so the spares stay within about a MiB.
constexpr std::size_t kSpareBlocks = 1024;

// Rounds down, so an offset inside a block maps to that block: kBlockSize + 5 gives 1, as
// kBlockSize does. Callers that need the exact request must compare begin too.
std::size_t blockOf(int64_t begin) { return static_cast<std::size_t>(begin / pieces::kBlockSize); }
uint64_t bitOf(std::size_t b) { return uint64_t{1} << (b % 64); }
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

// Slot i must be in this list, since the count drops regardless. The slot's own link keeps its old
// values.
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
  if (begin < 0) return kNone;
  const auto it = pieces_.find(piece);
  if (it == pieces_.end()) return kNone;
  const std::vector<int32_t>& heads = it->second.blockHead;
  const std::size_t b = blockOf(begin);
  if (b >= heads.size()) return kNone;
  for (int32_t i = heads[b]; i != kNone; i = slots_[i].byBlock.next) {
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
    // Growth may move every slot, so lists hold indices, and a pointer from Find must not be kept
    // across an Add.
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
      node.mapped().all = List{};
      // The lookup above just missed, so the new key cannot collide and the node is always taken
      // in.
      q = pieces_.insert(std::move(node)).position;
    } else {
      q = pieces_.emplace(piece, PieceList{}).first;
    }
  }
  PieceList& pl = q->second;
  append(slots_, pl.all, &Slot::byPiece, i);
  const std::size_t b = blockOf(begin);
  if (b >= pl.blockHead.size()) {
    // Sized only up to the highest block asked for: block 64 needs 65 heads and two mask words.
    pl.blockHead.resize(b + 1, kNone);
    pl.asked.resize(b / 64 + 1, 0);
  }
  // New askers go in at the head, so this chain runs newest first, unlike the other lists.
  slots_[i].byBlock = {kNone, pl.blockHead[b]};
  if (pl.blockHead[b] != kNone) slots_[pl.blockHead[b]].byBlock.prev = i;
  pl.blockHead[b] = i;
  pl.asked[b / 64] |= bitOf(b);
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
  // Copied out first, because the peer, piece and offset are still needed below and the slot is
  // then given up for reuse.
  const Request out = slots_[i].r;
  unlink(slots_, sent_, &Slot::sent, i);
  const auto p = std::find_if(peers_.begin(), peers_.end(), [&](const auto& e) { return e.first == out.peer; });
  unlink(slots_, p->second, &Slot::byPeer, i);
  // The last peer fills the gap, so the order of peers_ means nothing and a List pointer may now
  // show another peer's list.
  if (p->second.count == 0) {
    *p = peers_.back();
    peers_.pop_back();
  }
  const auto q = pieces_.find(out.piece);
  PieceList& pl = q->second;
  unlink(slots_, pl.all, &Slot::byPiece, i);
  const std::size_t b = blockOf(out.begin);
  const Link l = slots_[i].byBlock;
  if (l.prev != kNone) {
    slots_[l.prev].byBlock.next = l.next;
  } else {
    pl.blockHead[b] = l.next;
  }
  if (l.next != kNone) slots_[l.next].byBlock.prev = l.prev;
  // The bit falls only with the block's last asker. Block 70 is bit 6 of word 1.
  if (pl.blockHead[b] == kNone) pl.asked[b / 64] &= ~bitOf(b);
  if (pl.all.count == 0) {
    auto node = pieces_.extract(q);
    if (spare_.size() < kSparePieces && node.mapped().blockHead.size() <= kSpareBlocks) {
      spare_.push_back(std::move(node));
    }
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
  const std::vector<uint64_t>& asked = it->second.asked;
  // Words past the end of asked belong to blocks nobody was asked for, so they stay as they are.
  const std::size_t words = std::min(blocks.size(), asked.size());
  for (std::size_t w = 0; w < words; ++w) blocks[w] &= ~asked[w];
}

}  // namespace torrent
