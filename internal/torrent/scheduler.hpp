#pragma once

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

#include "internal/common/console.hpp"
#include "internal/peer/connection.hpp"
#include "internal/pieces/manager.hpp"
#include "internal/pieces/selector.hpp"
#include "internal/torrent/intake_clock.hpp"
#include "internal/torrent/peer_record.hpp"
#include "internal/torrent/request_table.hpp"

namespace torrent {

// Owns the record of every connected peer and all work in progress: which
// peer a piece is assigned to, and which blocks are asked of whom and since
// when (one table, RequestTable). The piece manager keeps what each piece
// holds: its stored blocks and their senders (by PeerRecord::id). It
// decides which peer is asked for which blocks: a peer free to take work
// gets it at once (after every block,
// unchoke, time-out, release or verdict), so its request slots stay full:
// first the blocks of its own pieces that nobody is asked for, then new
// pieces, then the unasked blocks of other peers' pieces, and near the end
// (endgame) blocks already asked elsewhere. It runs on the network loop
// alone, so "ask if nobody is asked" is one step and a peer's work is never
// decided on two tasks at once: no lock.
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
    // Instead of MaxRequestsPerPeer, each peer is asked for what it
    // delivers in a short while, from its rate and round trip, within what
    // its connection says it queues (peer::Connection::RemoteRequestLimit):
    // from MaxRequestsPerPeer up to kMostRequests.
    bool Adaptive = false;
    // The time (a seam for tests, which move it by hand). The peers' intake
    // times are read on it too.
    std::function<Clock::time_point()> Now = Clock::now;
  };

  // The most requests one peer is asked for at once, sized to it.
  static constexpr int kMostRequests = 500;
  // The margin over its round trip that a peer's requests cover when they
  // are sized to it: what the peer takes to answer beyond the wire (its
  // disk, its other uploads, its acks) and we take to ask again, and a
  // lost segment's retransmission (at least 200 ms on Linux): a queue that
  // covers less runs dry at every loss, and a lossy path then carries a
  // fraction of what it can.
  static constexpr Clock::duration kQueueMargin = std::chrono::milliseconds(250);
  // A peer's delivery rate is counted over spans of at least this (and of
  // its round trip): shorter ones see a burst of frames, not its rate.
  static constexpr Clock::duration kRateSpan = std::chrono::milliseconds(20);
  // While a peer's ceiling doubles each round trip (slow start), its rate
  // over a span must rise by this factor at least, or its link is taken to
  // be full and the ceiling follows the rate from there.
  static constexpr double kRampGain = 1.25;
  // Nor may the shortest wait of a span exceed its round trip by more than
  // a quarter of it or this, whichever is more: beyond, a queue builds.
  static constexpr Clock::duration kRampSlack = std::chrono::milliseconds(4);
  // Near the end a peer takes no new piece that one this many times faster
  // could fetch (leftToFaster).
  static constexpr double kFasterBy = 4;
  // A block a peer rejected is not asked of it again for this long.
  static constexpr Clock::duration kRejectedFor = std::chrono::seconds(5);

  Scheduler(pieces::Manager& manager, Options options);

  // A connected peer, given a place at once or waiting for one.
  void AddPeer(std::shared_ptr<PeerRecord> peer, bool placed);
  // Gives the peer a place (it is asked for blocks from now on) or takes
  // it back (its requests are withdrawn and its pieces go to the others;
  // it stays connected and waits), `line` said first. False, and nothing
  // said, if it is leaving or gone, or placed so already.
  bool Place(PeerRecord& peer, bool placed, std::string line = {});
  // It has held a place: the lines of its connection are printed (those of
  // a peer that only waited are not).
  bool Shown(PeerRecord& peer);
  // What a peer left behind, for the peer pool.
  struct Departure {
    PeerRate::Snapshot Rate;  // what it delivered, over the connection
    Leave Why = Leave::Stayed;
    bool Choked = true;  // it was choking us when it went
  };
  // Withdraws its requests and hands its pieces (stored blocks kept) to the
  // others at once.
  Departure RemovePeer(PeerRecord& peer);
  // After its bitfield, a have, a choke or an unchoke (and once when it is
  // added): our interest once it has a piece we lack; a choke withdraws its
  // requests (the peer dropped them) and releases its pieces; otherwise its
  // free slots get work. Under the fast extension a choke keeps the
  // requests (the peer rejects each it drops) and the pieces it allows
  // while choking, which are still asked for.
  void OnAvailabilityChanged(PeerRecord& peer);

  struct Taken {
    bool endIntake = false;  // storage failed: the peer's intake ends
    std::optional<pieces::CompletedPiece> completed;  // for the storage tasks
  };
  // Stores a received block if it answers a request we have out to this
  // peer (one of another length ends its intake: it leaves as banned);
  // anything else is dropped (a peer must not make us buffer pieces we
  // never chose) and only refills the peer's slots. A stored block cancels
  // its other requests (endgame); a block that completes its piece is handed
  // back, and the piece's assignment ends there. The copy into the piece and
  // its bookkeeping are one step.
  Taken TakeBlock(PeerRecord& peer, peer::PieceData& block);

  // The verdict on a piece that TakeBlock handed back, with the senders of
  // its blocks (CompletedPiece::Senders). A failure with one sender counts
  // against it, if still connected; one with several counts against none,
  // and the piece is fetched again whole from the one peer it is assigned
  // to next. Those that failed too often are marked leaving as banned
  // (whatever they were leaving for before) and returned with their count,
  // to be dropped.
  std::vector<std::pair<std::shared_ptr<PeerRecord>, int>> OnPieceFinished(
      int64_t piece, std::span<const pieces::SenderId> senders, bool verified);

  // Withdraws requests older than timeout (the peer's intake time); their
  // pieces go to other peers.
  void HandleTimeouts(Clock::duration timeout);
  // The once-a-second pass: every peer's free slots get work.
  void RequestPass();
  // From now on no work is handed out.
  void Stop() { stopped_ = true; }

  // Every connected peer not leaving, placed or waiting, as the places
  // judge them.
  std::vector<PeerView> Views();
  // The peer is being let go for `why`: its requests and pieces go to the
  // others now. False if it was already leaving.
  bool MarkLeaving(PeerRecord& peer, Leave why);
  // How many peers hold places (not leaving).
  std::size_t Holding();
  // Every connected peer, leaving or not.
  std::vector<std::shared_ptr<PeerRecord>> Peers();
  // Queues a have of a verified piece to every connected peer.
  void AnnounceHave(int64_t piece);
  // Some piece is neither complete, verifying nor assigned.
  bool HasPiecesToHandOut() const;
  // The peer a piece is assigned to, by name.
  std::optional<std::string> OwnerOf(int64_t piece);
  // For a web seed with no free piece left (the endgame): of the pieces
  // peers are fetching, the one missing the most blocks that `held` does not
  // name and that is not to come from one peer alone; -1 when none.
  int64_t PieceForSeed(const std::function<bool(int64_t)>& held);
  // Whether a web seed may fetch blocks of a piece peers fetch: not of one
  // that is to come from one peer alone, so that its verdict blames it.
  bool SeedMayShare(int64_t piece) const;
  // A web seed stored a block: the peers' requests for it (for every block
  // of the piece once it completed) are cancelled, as when a peer sends it.
  void OnSeedStored(int64_t piece, int64_t begin, bool completed);

 private:
  friend struct SchedulerProbe;  // tests read its table
  using State = PeerRecord::State;
  using Request = RequestTable::Request;

  State& state(PeerRecord& p) { return p.state_; }
  // Placed or waiting: neither leaving nor gone.
  static bool holdsOrWaits(const State& s) { return s.stage == Stage::Placed || s.stage == Stage::Waiting; }
  const State& state(const PeerRecord& p) const { return p.state_; }
  // Printed at once: the console's writer thread takes the line, so a slow
  // reader of the log holds up no peer.
  template <typename... Args>
  static void say(fmt::format_string<Args...> format, Args&&... args) {
    common::WriteDetail(fmt::vformat(format, fmt::make_format_args(args...)));
  }

  // Once it holds a place: its line, and our interest said.
  void introduce(PeerRecord& p);
  bool canWork(PeerRecord& p);
  // Requests the peer may have out at once: its own ceiling when they are
  // sized to it (placed: as it has grown; waiting: the most it may grow to).
  int limit(const PeerRecord& p) const;
  int mostFor(const PeerRecord& p) const;
  int room(PeerRecord& p);
  // A block arrived `latency` after its request, its queue full (`full`)
  // or not: the peer's ceiling moves toward what it carries.
  // Counts a block it delivered at `at` (intake time), with its round trip
  // when one is known, and sizes its ceiling.
  void adapt(PeerRecord& p, Clock::time_point at, std::optional<Clock::duration> latency, bool full);
  // The peer rejected a request (fast extension): it leaves the table and
  // its block is asked of another peer now.
  void rejected(PeerRecord& p, const peer::RequestItem& r);
  bool rejectedLately(const PeerRecord& p, int64_t piece, int64_t begin, const Moment& now) const;
  // It rejected a request within two of those spans: it refuses more than
  // it is slow.
  static bool rejectsLately(const State& s, const Moment& now);
  // Whether the piece may be asked of the peer now: it unchokes us, or
  // allows the piece while it chokes (fast extension).
  bool mayAsk(const PeerRecord& p, int64_t piece) const;
  // Gives the peer work until its slots are full.
  void fill(PeerRecord& p);
  void fillAll();
  // Asks the peer for the piece's blocks that are neither stored nor asked of
  // anyone, lowest offsets first, as many as it has room for. False when its
  // connection refused a request: it takes no more for now.
  bool askUnasked(PeerRecord& p, int64_t piece, bool report);
  // Near the end: blocks asked elsewhere and not yet here, so that a slow
  // or silent peer does not hold up the last pieces.
  void askDuplicates(PeerRecord& p);
  // Whether the peer has a request out for the block.
  bool asking(PeerRecord& p, int64_t piece, int64_t begin);
  // One request, recorded and queued as one step; false when the peer was
  // asked already or its connection refused the request.
  bool ask(PeerRecord& p, int64_t piece, const pieces::Block& block, bool report);
  // After requests of the peer were taken out of the table: with none left
  // out, it is idle from now.
  void dropped(PeerRecord& p);
  // The connected peer of that id, if any.
  PeerRecord* peerOf(pieces::SenderId id);
  // The peer's intake time, on our clock.
  Moment nowAt(const PeerRecord& p) const { return p.clock.At(options_.Now()); }
  // A new piece the peer has and nobody works on: a part-done one first.
  std::optional<int64_t> choose(PeerRecord& p);
  void assign(PeerRecord& p, int64_t piece);
  void release(PeerRecord& p, int64_t piece);
  // Its requests for the piece are withdrawn and cancelled on the wire.
  void cancelAsks(PeerRecord& p, int64_t piece);
  // Every request of the peer is withdrawn (answers that come anyway are
  // dropped quietly, but after its choke: it discarded them) and its pieces
  // are released.
  void withdraw(PeerRecord& p, bool choked = false);
  // A request withdrawn or cancelled whose answer may still come (late: it
  // timed out, and its block is kept while missing).
  void rememberCancelled(PeerRecord& p, int64_t piece, int64_t begin, bool late);
  void updateWanting(PeerRecord& p, const Moment& now);
  // Whether the peer has a piece we lack, as its connection has it now.
  bool lacksAnyOf(PeerRecord& p);
  bool has(const PeerRecord& p, int64_t piece) const;
  bool refuses(const PeerRecord& p, int64_t piece, Clock::time_point now) const;
  // Another peer that unchokes us has the piece and has not failed it lately.
  bool othersHave(const PeerRecord& p, int64_t piece, Clock::time_point now) const;
  PeerRecord* ownerOf(int64_t piece);
  // Takes back every request for the block (for all the piece's blocks once
  // it completed), and a completed piece from its owner; the peers asked
  // are in others_.
  void takeBackAsks(int64_t piece, int64_t begin, bool completed);
  // With Adaptive: the piece is better left to a peer at least kFasterBy
  // faster that has it, as this one would deliver it after all that is
  // left has come.
  bool leftToFaster(PeerRecord& p, int64_t piece);

  // What the scheduler reads of a peer's extensions, as its connection has
  // them off the wire; one place, which tests script (SchedulerProbe).
  struct Remote {
    std::function<int(const peer::Connection&)> requestLimit = [](const peer::Connection& c) {
      return c.RemoteRequestLimit();
    };
    std::function<bool(const peer::Connection&)> fast = [](const peer::Connection& c) { return c.FastExtension(); };
    std::function<bool(const peer::Connection&, int64_t)> allowedFast = [](const peer::Connection& c, int64_t piece) {
      return c.AllowedFast(piece);
    };
  };

  pieces::Manager& manager_;
  const Options options_;
  Remote remote_;
  bool stopped_ = false;

  std::vector<std::shared_ptr<PeerRecord>> peers_;
  pieces::PieceSelector selector_;
  RequestTable asks_;
  // Scratch of askUnasked and askDuplicates, kept so that giving a peer
  // work allocates nothing once they have grown.
  std::vector<uint64_t> missing_;
  std::vector<uint8_t> bitfield_;  // a peer's, as copied from its connection
  std::vector<uint64_t> unasked_;
  std::vector<std::pair<int64_t, pieces::Block>> duplicates_;
  std::vector<Request> taken_;      // requests just taken out of the table
  std::vector<PeerRecord*> others_;  // peers whose requests a block cancelled
  // Pieces that failed with several senders: asked of the peer they are
  // assigned to alone, no endgame duplicates, no late answers of others;
  // released, they lose their blocks. Until a verdict on one sender's.
  std::unordered_set<int64_t> solo_;
};

}  // namespace torrent
