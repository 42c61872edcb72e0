#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/common/mutex.hpp"
#include "internal/peer/connection.hpp"
#include "internal/pieces/manager.hpp"
#include "internal/pieces/selector.hpp"
#include "internal/torrent/intake_clock.hpp"
#include "internal/torrent/peer_record.hpp"

namespace torrent {

// Owns the record of every connected peer and all work in progress: which
// peer a piece is assigned to, which blocks are asked of whom and since when.
// Each piece counts its own requests and keeps its blocks' senders (by
// PeerRecord::id), in the piece manager. It decides which peer is asked for which
// blocks: a peer free to take work gets it at once (after every block,
// unchoke, time-out, release or verdict), so its request slots stay full:
// first the blocks of its own pieces that nobody is asked for, then new
// pieces, then the unasked blocks of other peers' pieces, and near the end
// (endgame) blocks already asked elsewhere. One lock serialises all of it
// (but the copy of a block into its piece), so "ask if nobody is asked" is
// one step and a peer's work is never decided on two tasks at once.
class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // A piece that a peer let time out or failed to deliver intact is not
    // given back to that peer for this long while another connected peer has it.
    Clock::duration RefuseFor = std::chrono::seconds(60);
    // Pieces a peer may help deliver that fail verification before it is dropped.
    int MaxFailedPieces = 3;
    // Requests outstanding at one peer at once.
    int MaxRequestsPerPeer = 5;
    // Called between a block's copy into its piece and the relock (a seam
    // for tests that hold one peer's block there).
    std::function<void()> AfterStore;
  };

  Scheduler(pieces::Manager& manager, Options options);

  // A connected peer, given a place at once or waiting for one.
  void AddPeer(std::shared_ptr<PeerRecord> peer, bool placed) EXCLUDES(mu_);
  // Gives the peer a place (it is asked for blocks from now on) or takes
  // it back (its requests are withdrawn and its pieces go to the others;
  // it stays connected and waits), `line` said first. False, and nothing
  // said, if it is leaving or gone, or placed so already.
  bool Place(PeerRecord& peer, bool placed, std::string line = {}) EXCLUDES(mu_);
  // It has held a place: the lines of its connection are printed (those of
  // a peer that only waited are not).
  bool Shown(PeerRecord& peer) EXCLUDES(mu_);
  // What a peer left behind, for the peer pool.
  struct Departure {
    PeerRate::Snapshot Rate;  // what it delivered, over the connection
    Leave Why = Leave::Stayed;
    bool Choked = true;  // it was choking us when it went
  };
  // Withdraws its requests and hands its pieces (stored blocks kept) to the
  // others at once.
  Departure RemovePeer(PeerRecord& peer) EXCLUDES(mu_);
  // After its bitfield, a have, a choke or an unchoke (and once when it is
  // added): our interest once it has a piece we lack; a choke withdraws its
  // requests (the peer dropped them) and releases its pieces; otherwise its
  // free slots get work.
  void OnAvailabilityChanged(PeerRecord& peer) EXCLUDES(mu_);

  struct Taken {
    bool endIntake = false;  // storage failed: the peer's intake ends
    std::optional<pieces::CompletedPiece> completed;  // for the storage tasks
  };
  // Stores a received block if it answers a request we have out to this
  // peer (one of another length ends its intake: it leaves as banned);
  // anything else is dropped (a peer must not make us buffer pieces we
  // never chose) and only refills the peer's slots. A stored block cancels
  // its other requests (endgame); a block that completes its piece is handed
  // back, and the piece's assignment ends there. The copy into the piece is
  // made outside the scheduler's lock.
  Taken TakeBlock(PeerRecord& peer, peer::PieceData& block) EXCLUDES(mu_);

  // The verdict on a piece that TakeBlock handed back, with the senders of
  // its blocks (CompletedPiece::Senders). A failure with one sender counts
  // against it, if still connected; one with several counts against none,
  // and the piece is fetched again whole from the one peer it is assigned
  // to next. Those that failed too often are marked leaving as banned
  // (whatever they were leaving for before) and returned with their count,
  // to be dropped.
  std::vector<std::pair<std::shared_ptr<PeerRecord>, int>> OnPieceFinished(
      int64_t piece, std::span<const pieces::SenderId> senders, bool verified) EXCLUDES(mu_);

  // Withdraws requests older than timeout (the peer's intake time); their
  // pieces go to other peers.
  void HandleTimeouts(Clock::duration timeout) EXCLUDES(mu_);
  // The once-a-second pass: every peer's free slots get work.
  void RequestPass() EXCLUDES(mu_);
  // From now on no work is handed out.
  void Stop() { stopped_ = true; }

  // Every connected peer not leaving, placed or waiting, as the places
  // judge them.
  std::vector<PeerView> Views() EXCLUDES(mu_);
  // The peer is being let go for `why`: its requests and pieces go to the
  // others now. False if it was already leaving.
  bool MarkLeaving(PeerRecord& peer, Leave why) EXCLUDES(mu_);
  // How many peers hold places (not leaving).
  std::size_t Holding() EXCLUDES(mu_);
  // Every connected peer, leaving or not.
  std::vector<std::shared_ptr<PeerRecord>> Peers() EXCLUDES(mu_);
  // Some piece is neither complete, verifying nor assigned.
  bool HasPiecesToHandOut() const;
  // The peer a piece is assigned to, by name.
  std::optional<std::string> OwnerOf(int64_t piece) EXCLUDES(mu_);

 private:
  using State = PeerRecord::State;
  using Ask = PeerRecord::Ask;

  // Holds mu_. What was said under it (log lines, interest to send) is
  // done once it is released: a slow log reader or a full socket must not
  // hold up every peer.
  class SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(Scheduler& s) ACQUIRE(s.mu_);
    ~Locked() RELEASE();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Scheduler& s_;
  };

  State& state(PeerRecord& p) REQUIRES(mu_) { return p.state_; }
  // Placed or waiting: neither leaving nor gone.
  static bool holdsOrWaits(const State& s) { return s.stage == Stage::Placed || s.stage == Stage::Waiting; }
  const State& state(const PeerRecord& p) const REQUIRES(mu_) { return p.state_; }
  template <typename... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) REQUIRES(mu_) {
    said_.push_back(fmt::vformat(format, fmt::make_format_args(args...)));
  }

  // Once it holds a place: its line, and our interest said.
  void introduce(PeerRecord& p) REQUIRES(mu_);
  bool canWork(PeerRecord& p) REQUIRES(mu_);
  int room(PeerRecord& p) REQUIRES(mu_);
  // Gives the peer work until its slots are full.
  void fill(PeerRecord& p) REQUIRES(mu_);
  void fillAll() REQUIRES(mu_);
  // Asks the peer for the piece's blocks that are neither stored nor asked of
  // anyone, lowest offsets first, as many as it has room for; they are
  // claimed and counted in one call to the manager. False when its
  // connection refused a request: it takes no more for now.
  bool askUnasked(PeerRecord& p, int64_t piece, bool report) REQUIRES(mu_);
  // Near the end: blocks asked elsewhere and not yet here, so that a slow
  // or silent peer does not hold up the last pieces.
  void askDuplicates(PeerRecord& p) REQUIRES(mu_);
  // Whether the peer has a request out for the block.
  bool asking(PeerRecord& p, int64_t piece, int64_t begin) REQUIRES(mu_);
  // One request, recorded and queued as one step; false when the peer was
  // asked already or its connection refused the request. The caller counts
  // it in its piece (a piece's requests at once).
  bool ask(PeerRecord& p, int64_t piece, const pieces::Block& block, bool report) REQUIRES(mu_);
  // Removes the peer's request at `at`, and its count unless its block's
  // store drops that.
  void dropAsk(PeerRecord& p, std::size_t at) REQUIRES(mu_);
  // A new piece the peer has and nobody works on: a part-done one first.
  std::optional<int64_t> choose(PeerRecord& p) REQUIRES(mu_);
  void assign(PeerRecord& p, int64_t piece) REQUIRES(mu_);
  void release(PeerRecord& p, int64_t piece) REQUIRES(mu_);
  // Its requests for the piece are withdrawn and cancelled on the wire.
  void cancelAsks(PeerRecord& p, int64_t piece) REQUIRES(mu_);
  // Every request of the peer is withdrawn (answers that come anyway are
  // dropped quietly, but after its choke: it discarded them) and its pieces
  // are released.
  void withdraw(PeerRecord& p, bool choked = false) REQUIRES(mu_);
  // A request withdrawn or cancelled whose answer may still come (late: it
  // timed out, and its block is kept while missing).
  void rememberCancelled(PeerRecord& p, int64_t piece, int64_t begin, bool late) REQUIRES(mu_);
  void updateWanting(PeerRecord& p, const Moment& now) REQUIRES(mu_);
  // Whether the peer has a piece we lack, as its connection has it now.
  bool lacksAnyOf(PeerRecord& p) REQUIRES(mu_);
  bool has(const PeerRecord& p, int64_t piece) const REQUIRES(mu_);
  bool refuses(const PeerRecord& p, int64_t piece, Clock::time_point now) const REQUIRES(mu_);
  // Another peer that unchokes us has the piece and has not failed it lately.
  bool othersHave(const PeerRecord& p, int64_t piece, Clock::time_point now) const REQUIRES(mu_);
  PeerRecord* ownerOf(int64_t piece) REQUIRES(mu_);

  pieces::Manager& manager_;
  const Options options_;
  std::atomic<bool> stopped_{false};

  // Lock order: mu_, then one at a time the piece manager's lock (which guards the
  // pieces' request counts and senders too; a block's store takes it
  // without mu_), a connection's own lock and its request queue's, or a
  // peer's intake clock's.
  common::Mutex mu_;
  std::vector<std::shared_ptr<PeerRecord>> peers_ GUARDED_BY(mu_);
  pieces::PieceSelector selector_ GUARDED_BY(mu_);
  std::vector<std::string> said_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<PeerRecord>> interest_ GUARDED_BY(mu_);  // to send our interest to
  // Scratch of askUnasked and askDuplicates, kept so that giving a peer
  // work allocates nothing once they have grown.
  std::vector<uint64_t> missing_ GUARDED_BY(mu_);
  std::vector<uint8_t> bitfield_ GUARDED_BY(mu_);  // a peer's, as copied from its connection
  std::vector<uint64_t> unasked_ GUARDED_BY(mu_);
  std::vector<std::pair<int64_t, pieces::Block>> duplicates_ GUARDED_BY(mu_);
  // Pieces that failed with several senders: asked of the peer they are
  // assigned to alone, no endgame duplicates, no late answers of others;
  // released, they lose their blocks. Until a verdict on one sender's.
  std::unordered_set<int64_t> solo_ GUARDED_BY(mu_);
};

}  // namespace torrent
