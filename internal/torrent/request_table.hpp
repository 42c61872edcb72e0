#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/pieces/piece.hpp"
#include "internal/torrent/intake_clock.hpp"

namespace torrent {

// Every request we have out, one entry per block and peer asked: whom, for
// which block, since when. It is the only record of them: a peer's
// outstanding count, whether anyone is asked for a block, time-outs and
// endgame duplicates all read it. It holds the requests out now and nothing
// sized by the torrent (at most peers x requests per peer entries).
// Each entry is linked three ways, oldest first: in the order sent, among
// its peer's and among its piece's; and with the other askers of its block,
// so answering a block or choosing the next reads only that block's few
// entries, however many are out for its piece or over a whole swarm.
// Entries live in slots whose memory is kept: asking and answering
// allocate nothing once they have grown (a piece first asked for takes a
// node, kept for later pieces). On the network loop only, as the scheduler.
class RequestTable {
 public:
  using PeerId = pieces::SenderId;

  struct Request {
    int64_t piece = 0;
    int64_t begin = 0;
    int64_t length = 0;
    PeerId peer = pieces::kUnknownSender;
    Moment at;  // when it was sent, on the peer's intake clock
  };

  // False, and nothing recorded, if the peer is asked for the block already.
  bool Add(PeerId peer, int64_t piece, int64_t begin, int64_t length, const Moment& at);
  // The peer's request for the block, or nullptr.
  const Request* Find(PeerId peer, int64_t piece, int64_t begin) const;
  // Takes the peer's request for the block out; nullopt if there is none.
  std::optional<Request> Take(PeerId peer, int64_t piece, int64_t begin);
  // Takes out the peer's oldest request that `match` accepts; nullopt if
  // none does.
  template <typename Match>
  std::optional<Request> TakeFirstOf(PeerId peer, Match match) {
    const List* list = peerList(peer);
    for (int32_t i = list == nullptr ? kNone : list->head; i != kNone; i = slots_[i].byPeer.next) {
      if (match(std::as_const(slots_[i].r))) return takeAt(i);
    }
    return std::nullopt;
  }
  // Takes out every request for the piece that `match` accepts, oldest
  // first, into `out` (emptied first, its memory kept).
  template <typename Match>
  void TakeAllOfPiece(int64_t piece, Match match, std::vector<Request>& out) {
    out.clear();
    const auto it = pieces_.find(piece);
    for (int32_t i = it == pieces_.end() ? kNone : it->second.all.head; i != kNone;) {
      const int32_t next = slots_[i].byPiece.next;
      if (match(std::as_const(slots_[i].r))) out.push_back(*takeAt(i));
      i = next;
    }
  }
  // The same for every request out at the peer.
  template <typename Match>
  void TakeAllOfPeer(PeerId peer, Match match, std::vector<Request>& out) {
    out.clear();
    const List* list = peerList(peer);
    for (int32_t i = list == nullptr ? kNone : list->head; i != kNone;) {
      const int32_t next = slots_[i].byPeer.next;
      if (match(std::as_const(slots_[i].r))) out.push_back(*takeAt(i));
      i = next;
    }
  }

  // Requests out at the peer.
  int Outstanding(PeerId peer) const;
  // Clears in `blocks` (bit b % 64 of word b / 64 for block b of the piece)
  // every block that someone is asked for.
  void ClearAsked(int64_t piece, std::span<uint64_t> blocks) const;

 private:
  friend struct RequestTableProbe;  // tests read it whole

  static constexpr int32_t kNone = -1;
  struct Link {
    int32_t prev = kNone;
    int32_t next = kNone;
  };
  struct List {
    int32_t head = kNone;
    int32_t tail = kNone;
    int count = 0;
  };
  struct Slot {
    Request r;
    Link sent;  // in the order sent, over the whole table
    Link byPeer;
    Link byPiece;
    Link byBlock;  // among the requests for the same block; head first
  };
  // A piece with requests out.
  struct PieceList {
    List all;
    // Per block: the first of its requests (kNone: none), and as bits the
    // blocks with any. Clean (all kNone, all 0) whenever `all` is empty, so
    // a node kept for reuse needs no reset.
    std::vector<int32_t> blockHead;
    std::vector<uint64_t> asked;
  };
  // Links slot i at the tail of `list` through its `link` member, and unlinks it.
  static void append(std::vector<Slot>& slots, List& list, Link Slot::*link, int32_t i);
  static void unlink(std::vector<Slot>& slots, List& list, Link Slot::*link, int32_t i);
  const List* peerList(PeerId peer) const;
  int32_t findSlot(PeerId peer, int64_t piece, int64_t begin) const;
  std::optional<Request> takeAt(int32_t i);

  std::vector<Slot> slots_;
  std::vector<int32_t> free_;  // slots not in use
  List sent_;
  // The peers with a request out: a few dozen, read on every slot a peer
  // fills, so a flat vector.
  std::vector<std::pair<PeerId, List>> peers_;
  std::unordered_map<int64_t, PieceList> pieces_;  // pieces with a request out
  // Nodes of pieces no longer asked for, kept for the next ones.
  std::vector<std::unordered_map<int64_t, PieceList>::node_type> spare_;
};

}  // namespace torrent
