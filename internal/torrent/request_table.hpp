#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/pieces/piece.hpp"
#include "internal/torrent/intake_clock.hpp"

namespace torrent {

// Every request we have out, one entry per block and peer asked: whom, for
// which block, since when. It is the only record of them: a peer's
// outstanding count, whether anyone is asked for a block, time-outs and
// endgame duplicates all read it. It holds the requests out now and nothing
// sized by the torrent (at most peers x requests per peer entries), in flat
// vectors whose memory is kept, so asking and answering allocate nothing
// once they have grown. On the network loop only, as the scheduler.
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
  // Takes out the oldest request that `match` accepts; nullopt if none does.
  template <typename Match>
  std::optional<Request> TakeFirst(Match match) {
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      if (match(std::as_const(requests_[i]))) return takeAt(i);
    }
    return std::nullopt;
  }
  // Takes out every request that `match` accepts, oldest first, into `out`
  // (emptied first, its memory kept).
  template <typename Match>
  void TakeAll(Match match, std::vector<Request>& out) {
    out.clear();
    for (std::size_t i = 0; i < requests_.size();) {
      if (match(std::as_const(requests_[i]))) {
        out.push_back(*takeAt(i));
      } else {
        ++i;
      }
    }
  }

  // Requests out at the peer.
  int Outstanding(PeerId peer) const;
  // Clears in `blocks` (bit b % 64 of word b / 64 for block b of the piece)
  // every block that someone is asked for.
  void ClearAsked(int64_t piece, std::span<uint64_t> blocks) const;
 private:
  friend struct RequestTableProbe;  // tests read it whole

  std::optional<Request> takeAt(std::size_t i);

  std::vector<Request> requests_;  // oldest first
  // Per peer with a request out, how many: read on every slot a peer fills,
  // so not counted from requests_ each time.
  std::vector<std::pair<PeerId, int>> counts_;
};

}  // namespace torrent
