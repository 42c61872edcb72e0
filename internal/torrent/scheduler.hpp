#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/common/mutex.hpp"
#include "internal/peer/connection.hpp"
#include "internal/pieces/manager.hpp"
#include "internal/pieces/request.hpp"
#include "internal/pieces/selector.hpp"
#include "internal/torrent/peer_entry.hpp"

namespace torrent {

// Decides which peer is asked for which piece and blocks: a peer that is
// free to take work gets it at once, after every block, unchoke, time-out or
// release, so its request slots stay full; near the end the last blocks are
// also asked of others (endgame). It keeps who a piece was refused to, who
// contributed to a piece, and blames them when it fails verification.
class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // A piece that a peer let time out or failed to deliver intact is not
    // given back to that peer for this long while another connected peer has it.
    Clock::duration RefuseFor = std::chrono::seconds(60);
    // Pieces a peer may deliver that fail verification before it is dropped.
    int MaxFailedPieces = 3;
  };

  Scheduler(pieces::Manager& manager, pieces::RequestManager& requests, Options options);

  void AddPeer(std::shared_ptr<PeerEntry> entry) EXCLUDES(peersMu_, mu_);
  // Withdraws the peer's requests and hands its pieces (stored blocks kept)
  // to the other peers at once.
  void RemovePeer(const PeerEntry& entry) EXCLUDES(peersMu_, mu_);
  // After a bitfield, have, choke or unchoke of the peer (and once when it
  // is added): sends our interest once it has a piece we lack; a choke
  // withdraws its requests, which the peer has dropped, and releases its
  // pieces; otherwise it gets work for its free slots.
  void OnAvailabilityChanged(PeerEntry& entry) EXCLUDES(peersMu_, mu_);

  struct Taken {
    bool endIntake = false;  // storage failed: the peer's intake ends
    std::optional<pieces::CompletedPiece> completed;  // for the storage tasks
  };
  // Stores a received block if it answers a request we have out to this
  // peer; anything else is dropped (a peer must not make us buffer pieces we
  // never chose). A block that completes its piece is handed back.
  Taken TakeBlock(const std::shared_ptr<PeerEntry>& peer, peer::PieceData& block) EXCLUDES(peersMu_, mu_);
  // After a block from the peer was stored (and its piece, if complete,
  // handed on): other requests of the block are cancelled, and the peer's
  // free slots get work.
  void AfterBlock(PeerEntry& entry, int64_t pieceIndex, int64_t begin) EXCLUDES(peersMu_, mu_);

  // The verdict on a piece that TakeBlock handed back. A failure is blamed on
  // the peers whose blocks it held; those that failed too often are returned
  // with their count of failed pieces, for the caller to drop.
  std::vector<std::pair<std::shared_ptr<PeerEntry>, int>> OnPieceFinished(int64_t pieceIndex, bool verified)
      EXCLUDES(peersMu_, mu_);

  // Withdraws requests older than timeout; their pieces go to other peers.
  void HandleTimeouts(Clock::duration timeout) EXCLUDES(peersMu_, mu_);
  // The once-a-second pass: pieces of choking peers are released, and every
  // other peer's free slots get work.
  void RequestPass() EXCLUDES(peersMu_, mu_);
  // From now on no work is handed out.
  void Stop() { stopped_ = true; }

  // The peer a pending piece is assigned to, by name.
  std::optional<std::string> OwnerOf(int64_t pieceIndex) EXCLUDES(mu_);

 private:
  // The scheduler's view of one peer.
  struct PeerWork {
    bool interestSent = false;
    bool choked = true;  // as last seen here
    bool warnedUnrequested = false;
    int failedPieces = 0;
    bool banned = false;
    std::unordered_map<int64_t, Clock::time_point> refused;  // piece -> until
    std::set<std::pair<int64_t, int64_t>> cancelled;          // (piece, begin) whose answer we drop
  };
  // A pending piece's peer. The serial tells one assignment of a piece from
  // a later one, so that an old verdict never erases a new assignment.
  struct Assignment {
    const PeerEntry* owner = nullptr;
    uint64_t serial = 0;
  };

  // Gives the peer work until its slots are full: blocks of its own pieces
  // nobody is asked for, then new pieces, then (near the end) other peers' blocks.
  void fill(PeerEntry& entry) REQUIRES_SHARED(peersMu_) EXCLUDES(mu_);
  void fillAll() REQUIRES_SHARED(peersMu_) EXCLUDES(mu_);
  // One new piece for the peer, with its blocks requested; false when none fits.
  bool assignPiece(PeerEntry& entry) REQUIRES_SHARED(peersMu_) EXCLUDES(mu_);
  // Near the end (no piece left to assign): blocks of other peers' pieces,
  // first those nobody is asked for, then, once every missing block is asked
  // for somewhere, those still outstanding elsewhere (endgame).
  void requestExtra(PeerEntry& entry) REQUIRES_SHARED(peersMu_) EXCLUDES(mu_);
  // The blocks of a piece that are neither stored nor outstanding, as many
  // as the peer has room for, lowest offsets first.
  void requestBlocks(PeerEntry& entry, int64_t pieceIndex, bool reportFailures) EXCLUDES(mu_);
  bool requestBlock(PeerEntry& entry, int64_t pieceIndex, const pieces::Block& block, bool reportFailures)
      EXCLUDES(mu_);
  // A choke drops every request the peer had from us: withdrawn now, so
  // that its slots are free at the next unchoke, and its pieces released.
  void withdraw(const PeerEntry& entry) EXCLUDES(mu_);
  // The peer's pieces become selectable again (stored blocks kept).
  void releasePieces(const PeerEntry& entry) EXCLUDES(mu_);
  void sendInterestIfUseful(PeerEntry& entry) EXCLUDES(mu_);
  std::vector<int64_t> piecesOf(const PeerEntry& entry) EXCLUDES(mu_);
  // Another connected, unchoking peer has the piece and has not failed it lately.
  bool othersHave(const PeerEntry& entry, int64_t pieceIndex) REQUIRES_SHARED(peersMu_) REQUIRES(mu_);
  bool canWork(PeerEntry& entry);

  pieces::Manager& manager_;
  pieces::RequestManager& requests_;
  const Options options_;
  std::atomic<bool> stopped_{false};

  // Lock order: peersMu_, then mu_, then one at a time the piece manager's,
  // the request manager's or a connection's lock. Work is handed out under
  // peersMu_ shared, so a peer is never given requests after its removal
  // cleared them.
  common::SharedMutex peersMu_ ACQUIRED_BEFORE(mu_);
  std::map<common::Bytes20, std::shared_ptr<PeerEntry>> peers_ GUARDED_BY(peersMu_);  // by key

  // Makes choosing a piece and marking it pending one step.
  common::Mutex mu_;
  pieces::PieceSelector selector_ GUARDED_BY(mu_);
  std::unordered_map<const PeerEntry*, PeerWork> work_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, Assignment> assignments_ GUARDED_BY(mu_);  // pending piece -> its peer
  uint64_t nextSerial_ GUARDED_BY(mu_) = 0;
  // Per completed piece awaiting its verdict, the assignment it completed
  // under (0: none).
  std::unordered_map<int64_t, uint64_t> verdictFor_ GUARDED_BY(mu_);
  // Per piece under assembly, the peers whose blocks it holds: who to blame
  // when it fails verification.
  std::unordered_map<int64_t, std::vector<std::weak_ptr<PeerEntry>>> contributors_ GUARDED_BY(mu_);
};

}  // namespace torrent
