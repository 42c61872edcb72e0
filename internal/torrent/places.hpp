#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/channel.hpp"
#include "internal/common/mutex.hpp"
#include "internal/common/result.hpp"
#include "internal/peer/connection.hpp"
#include "internal/torrent/peer_pool.hpp"
#include "internal/torrent/peer_record.hpp"
#include "internal/torrent/scheduler.hpp"
#include "internal/torrent/torrent.hpp"

namespace torrent {

// Dials an address and gives a started connection (or why not); woken by stop.
using DialFunc = std::function<common::Result<std::shared_ptr<peer::Connection>>(
    const std::string& address, std::stop_token stop)>;

// The dial of this program: connect, handshake, and a started connection
// whose frame limit admits the torrent's bitfield.
DialFunc NewDialer(const Torrent& t, const common::Bytes20& peerID, std::chrono::steady_clock::duration connectTimeout);

// How a peer that holds a place stands on one tick.
struct Standing {
  using Clock = std::chrono::steady_clock;
  enum class Kind {
    NotDelivering,  // keeps us choked, sits on our requests, or has nothing we lack
    Measured,       // delivers, its rate judged
    AtCeiling,      // delivers near what our request limit lets it carry
    Young,          // not yet judged
  };
  Kind kind = Kind::Young;
  double rate = 0;        // bytes per second while asked (young: so far)
  Clock::duration idle{};  // NotDelivering: how long it has been so
  bool delivered = false;  // it sent some block, ever
};

// The places policy as one ordering: true when a deserves its place more
// than b. A young peer first (it has not been judged yet), then the judged
// ones, faster first, then those that do not deliver, the one idle for
// longer last.
bool Deserves(const Standing& a, const Standing& b);

// A peer that could take a place: a spare or an untried address is
// unmeasured; an address that delivered before is known by its rate.
struct Candidate {
  bool known = false;
  double rate = 0;
};

struct TurnoverRules {
  // Clearly slower: below this share of the mean rate of the others.
  double SlowerThan = 0.5;
  // A known candidate takes a place from a peer it outran by this much: a
  // peer let go only to try another comes back as soon as that one proves
  // slower, while the noise of two measures of one speed trades nothing.
  double KnownFaster = 1.25;
};

// Whether `last`, the least deserving peer, gives its place to the
// candidate, the others holding theirs: one that does not deliver always
// does; a young peer never; a known candidate takes it only if it outran it
// by KnownFaster; the only peer that delivers never to an unmeasured one; a
// judged peer to an unmeasured one when it is clearly slower than the
// others, or else, to try the candidate, when it is the slowest and not
// held back by our request limit (exploration).
bool GivesWay(const Standing& last, const std::vector<Standing>& others, const Candidate& candidate,
              const TurnoverRules& rules);
// Whether giving way (as above) is exploration: the peer is not clearly
// slower than the others, so the candidate is only tried.
bool IsExploration(const Standing& last, const std::vector<Standing>& others, const TurnoverRules& rules);

// Keeps the connection places filled with the peers that deliver best. A
// place is earned by delivering: a peer that has nothing we lack, keeps us
// choked, or sits on our requests gives it up (to a waiting candidate after
// a few seconds, in any case after its time runs out). The peers that hold
// places are ranked (Deserves); while the last gives way to a candidate
// (GivesWay), it is swapped: for a connected spare at once, for an address
// once the dial has connected. One that our request limit holds back, and
// is not clearly slower, is passed over and the next one up is asked. Free places go to late
// connections of the first batch (spares), then to the tracker's addresses
// by the pool's rules.
class Places {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int MaxPeers = 5;  // places: connections held at once
    // A peer that has had no piece we lack this long, since it came or since
    // it last had one (a leecher has one only now and then).
    Clock::duration UselessAfter = std::chrono::seconds(10);
    // A peer that keeps us choked this long with no block since.
    Clock::duration ChokedFor = std::chrono::seconds(15);
    // An unchoking peer with requests outstanding and no block this long.
    Clock::duration SnubAfter = std::chrono::seconds(10);
    // With a candidate waiting, a peer that sits on our requests or has
    // nothing we lack this long gives way to it; one that keeps us choked,
    // after YieldChokedAfter: some seeders unchoke only at their next
    // rechoke, ten seconds apart.
    Clock::duration YieldAfter = std::chrono::seconds(4);
    Clock::duration YieldChokedAfter = std::chrono::seconds(11);
    // A peer's rate is judged once it has sent this many blocks over this
    // many round trips since its first, or has been asked for this long
    // since its first.
    int JudgeBlocks = 10;
    int JudgeRoundTrips = 8;
    Clock::duration JudgeAfter = std::chrono::seconds(1);
    // Between the ticks, how often the last peers are weighed against the
    // candidates: a peer is judged within a second, and a round of tries
    // need not wait for the next.
    Clock::duration TurnoverEvery = std::chrono::milliseconds(250);
    // Near its ceiling: at least this share of what our request limit lets
    // it carry per round trip.
    double NearCeiling = 0.7;
    TurnoverRules Rules{};
    // Peers not clearly slower that may be swapped for unmeasured candidates
    // on one tick.
    int ExplorePerTick = 5;
    // Dials for replacements at once.
    int MaxTurnoverDials = 5;
    // Connections open or being dialled at once: the places, the spares
    // waiting, and dials for free places or replacements. STEP 6 opens as
    // many.
    int MaxConnections = 15;
    // A replacement that connected but no longer finds a peer to replace
    // waits this long as a spare.
    Clock::duration SpareWait = std::chrono::seconds(5);
    // A spare still choking us this long after it knew we were interested
    // comes after the others.
    Clock::duration SpareUnchokesWithin = std::chrono::seconds(1);
  };

  // Adopt hands a connection to the download, in a place of its own; StartTask
  // runs a dial on a task the owner waits for.
  using AdoptFunc =
      std::function<void(std::shared_ptr<peer::Connection> conn, const std::string& address, std::size_t poolIndex)>;
  using TaskFunc = std::function<bool(std::function<void()>)>;  // false: not started

  Places(Scheduler& scheduler, Options options, AdoptFunc adopt, TaskFunc startTask, std::stop_token stop);

  // Where places are filled from once the first connections are in: the
  // tracker's addresses, how to dial one, and the queue on which
  // `lateAttempts` earlier attempts will still report.
  void SetPeerSource(std::unique_ptr<PeerPool> pool, DialFunc dial,
                     std::shared_ptr<common::Channel<DialResult>> late, std::size_t lateAttempts) EXCLUDES(mu_);

  // Its connection ended: the address goes back to the pool, by how it went.
  void RemovePeer(const PeerRecord& peer, const Scheduler::Departure& departure) EXCLUDES(mu_);
  // The peer, marked banned by the scheduler's verdict, is dropped for lying
  // to us; its address is never dialled again.
  void Ban(PeerRecord& peer, int failedPieces) EXCLUDES(turnMu_, mu_);

  // Once a second: drops peers that do not earn their places, fills free
  // places, and swaps the last peers for better candidates.
  void Tick() EXCLUDES(turnMu_, mu_);
  // Between ticks (TurnoverEvery): only the swaps.
  void Turnover() EXCLUDES(turnMu_, mu_);
  Clock::duration TurnoverEvery() const { return options_.TurnoverEvery; }
  // When no connection is left, none is coming and no address is left to
  // try: the line that ends the run.
  std::optional<std::string> NoPeerLeft(bool peersLeft) EXCLUDES(mu_);
  // Stops the spares; nothing is dialled from now on.
  void Stop() EXCLUDES(mu_);

 private:
  struct Spare {
    DialResult dial;
    bool turnover = false;  // dialled to replace a peer
    Clock::time_point since{};
    std::optional<Clock::time_point> interestedAt;  // since when it knows we are interested
  };
  // Drops the peers that do not earn their places.
  void dropUnearned(const std::vector<PeerView>& views) REQUIRES(turnMu_) EXCLUDES(mu_);
  void fill() REQUIRES(turnMu_) EXCLUDES(mu_);
  // Swaps the least deserving peers for candidates while they give way.
  void turnover() REQUIRES(turnMu_) EXCLUDES(mu_);
  // The peer gives its place to the spare.
  void swap(const PeerView& view, const Standing& standing, bool exploration, Spare spare) EXCLUDES(mu_);
  void collectLate(Clock::time_point now) REQUIRES(mu_);
  // Tells the spares that have a piece we lack that we are interested: a
  // seeder unchokes us, or keeps us choked, while its spare waits, so that
  // one that unchokes can be swapped in first and one that keeps us choked
  // let go before it takes a place.
  void courtSpares(Clock::time_point now) EXCLUDES(mu_);
  // How a spare stands: it unchokes us; we do not know yet (it has not had
  // SpareUnchokesWithin since it knew we were interested, or since it came);
  // it keeps us choked, or never showed a piece we lack.
  enum class SpareRank { Unchokes, Unknown, Choking };
  SpareRank rankOf(const Spare& s, Clock::time_point now) const;
  // Of the spares still connected (that the peer would give way to, with
  // `wanted`) and ranked `worst` or better, the best ranked, marked as
  // connected in the pool; of equals the one that came first. The stopped
  // ones go back to the pool.
  std::optional<Spare> takeSpare(Clock::time_point now,
                                 const std::function<bool(const Candidate&)>& wanted = nullptr,
                                 SpareRank worst = SpareRank::Choking) REQUIRES(mu_);
  // Some spare ranked `rank`, that the peer would give way to.
  bool hasSpare(Clock::time_point now, const std::function<bool(const Candidate&)>& wanted, SpareRank rank) const
      REQUIRES(mu_);
  // A spare dialled for a replacement that no peer gave way to within
  // SpareWait is let go, and so is any spare that has kept us choked for
  // ChokedFor since it knew we were interested: each holds one of the
  // connections that an untried address may need.
  std::vector<Spare> expireSpares(Clock::time_point now) REQUIRES(mu_);
  Candidate candidateOf(std::size_t poolIndex) const REQUIRES(mu_);
  // Dials address `index` on a task: the connection takes a free place, or
  // waits as a spare for the peer it is to replace; either under turnMu_.
  // Once stopped, it is stopped instead.
  void dial(std::size_t index, bool forTurnover) EXCLUDES(mu_);
  // Lets a peer go for `why`, with its line; false if it was going already.
  bool drop(PeerRecord& peer, Leave why, const std::string& line) EXCLUDES(mu_);
  void adopt(DialResult spare, const std::string& line);

  Scheduler& scheduler_;
  const Options options_;
  const AdoptFunc adopt_;
  const TaskFunc startTask_;
  const std::stop_token stop_;

  // Lock order: turnMu_, then the scheduler's lock or mu_ (never both);
  // mu_ is a leaf but for the pool (no lock of its own) and a connection's
  // own lock. turnMu_ makes one judgement at a time: a tick's, or a
  // replacement's that has just connected.
  common::Mutex turnMu_ ACQUIRED_BEFORE(mu_);
  common::Mutex mu_;
  std::unique_ptr<PeerPool> pool_ GUARDED_BY(mu_);
  DialFunc dial_ GUARDED_BY(mu_);
  std::shared_ptr<common::Channel<DialResult>> late_ GUARDED_BY(mu_);
  std::size_t lateAttempts_ GUARDED_BY(mu_) = 0;
  std::vector<Spare> spares_ GUARDED_BY(mu_);  // connected, waiting for a place
  int dialling_ GUARDED_BY(mu_) = 0;           // for free places
  int turnoverDials_ GUARDED_BY(mu_) = 0;      // for peers to replace
  std::vector<std::pair<std::size_t, PeerOutcome>> earlyEnds_ GUARDED_BY(mu_);  // before the pool was set
};

// How a peer that holds a place stands, by the places' rules: it does not
// deliver once it has sent no block for YieldChokedAfter while we wanted
// some (choked or not), or sat on our requests or had nothing we lack for
// YieldAfter; it is judged once its rate means something.
Standing Judge(const PeerView& view, const Places::Options& options);
// Its rate means something: a few round trips' worth of blocks past TCP's
// ramp, or, for a slow peer, a while of being asked.
bool IsJudged(const PeerRate::Snapshot& rate, const Places::Options& options);

}  // namespace torrent
