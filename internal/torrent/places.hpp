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

#include "internal/common/result.hpp"
#include "internal/peer/connection.hpp"
#include "internal/torrent/dialer.hpp"
#include "internal/torrent/peer_pool.hpp"
#include "internal/torrent/peer_record.hpp"
#include "internal/torrent/scheduler.hpp"
#include "internal/torrent/torrent.hpp"

namespace torrent {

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

// A waiting peer as a candidate for a place: one never judged is
// unmeasured; one judged, on this connection or an earlier one, is known by
// its rate.
struct Candidate {
  bool known = false;
  double rate = 0;
  // What our request limit lets it carry over its round trip (the
  // handshake's until it sends blocks); 0 if unknown. An unmeasured peer
  // can deliver no more.
  double ceiling = 0;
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
// by KnownFaster, an unmeasured one only if its ceiling would let it; the
// only peer that delivers never to an unmeasured one; a
// judged peer to an unmeasured one when it is clearly slower than the
// others, or else, to try the candidate, when it is the slowest and not
// held back by our request limit (exploration).
bool GivesWay(const Standing& last, const std::vector<Standing>& others, const Candidate& candidate,
              const TurnoverRules& rules);
// Whether giving way (as above) is exploration: the peer is not clearly
// slower than the others, so the candidate is only tried.
bool IsExploration(const Standing& last, const std::vector<Standing>& others, const TurnoverRules& rules);

struct Ranked;

// Keeps the places filled with the peers that deliver best. Every connected
// peer is one record of the scheduler, placed or waiting, and one ordering
// ranks them: the placed ones by how they deliver (Deserves), the waiting
// ones as candidates, a known peer faster first, then one that unchokes us,
// then one that may yet. A place is earned by delivering: a peer that has
// nothing we lack, keeps us choked, or sits on our requests gives it up (to
// a waiting peer after a few seconds, in any case after its time runs out).
// While the last placed peer gives way to the best waiting one (GivesWay),
// they change places: a peer that does not deliver leaves, a judged one
// waits, connected, and comes back as soon as the ordering says so. One
// that our request limit holds back, and is not clearly slower, is passed
// over and the next one up is asked. Dials only keep the connections
// filled: free places go to waiting peers first, and the tracker's
// addresses are dialled, by the pool's rules, up to the connection cap.
class Places {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int MaxPeers = 5;  // places: peers asked for blocks at once
    // A peer's two clocks, each with two thresholds: past the first it
    // gives way to a waiting peer, past the second it leaves even if none
    // waits.
    // Useless: it has had no piece we lack for this long, since it came or
    // since it last had one (a leecher has one only now and then).
    Clock::duration UselessGivesWayAfter = std::chrono::seconds(4);
    Clock::duration UselessLeavesAfter = std::chrono::seconds(10);
    // Idle: it has sent no block for this long while we wanted one, or its
    // unchoke, whatever it did with its choke. Some seeders unchoke only at
    // their next rechoke, ten seconds apart.
    Clock::duration IdleGivesWayAfter = std::chrono::seconds(11);
    Clock::duration IdleLeavesAfter = std::chrono::seconds(15);
    // Silent: its connection has received nothing at all, not even a
    // keep-alive, for this long, placed or waiting. Peers send one every two
    // minutes at most: a path that died without a word frees its connection
    // here, not when TCP gives up on ours. The clocks above do not run for a
    // waiting peer that unchokes us.
    Clock::duration SilentLeavesAfter = std::chrono::minutes(3);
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
    // Connections open or being dialled at once, placed or waiting. STEP 6
    // opens as many.
    int MaxConnections = 15;
    // The port we announce, when addresses that are our own are not to be
    // dialled: a peer's extension handshake names our address as it sees
    // it, and a tracker may list us with that port. 0: not checked.
    int OurPort = 0;
  };

  // Adopt hands a connection to the download as a peer that waits for a
  // place.
  using AdoptFunc =
      std::function<void(std::shared_ptr<peer::Connection> conn, const std::string& address, std::size_t poolIndex)>;
  // A hold on the owner: it waits, before it goes, until every hold is
  // let go. The dialer keeps one for as long as its results may come here.
  using HoldFunc = std::function<std::shared_ptr<void>()>;

  // Every method runs on the network loop.
  Places(Scheduler& scheduler, Options options, AdoptFunc adopt, HoldFunc hold, std::stop_token stop);

  // Where places are filled from once the first connections are in: the
  // tracker's addresses and the dialer, whose dials still out (STEP 6's
  // included) report here from now on. The stop cancels its dials.
  void SetPeerSource(std::unique_ptr<PeerPool> pool, std::shared_ptr<Dialer> dialer);

  // Addresses a later announce listed, for the pool (PeerPool::Add); the
  // next tick dials them. How many were new; 0 before the pool is set.
  std::size_t AddAddresses(const std::vector<std::string>& addresses);
  // Some address of the pool was never tried (false before it is set).
  bool HasUntried() const { return pool_ && pool_->HasUntried(); }
  // Some dial is still out (false before the pool is set).
  bool Dialling() const { return dialer_ && dialer_->InFlight() > 0; }

  // Its connection ended: the address goes back to the pool, by how it went.
  void RemovePeer(const PeerRecord& peer, const Scheduler::Departure& departure);
  // The peer, marked banned by the scheduler's verdict, is dropped for lying
  // to us; its address is never dialled again.
  void Ban(PeerRecord& peer, int failedPieces);

  // Once a second: drops peers that do not earn their places, fills free
  // places, dials up to the connection cap, and swaps the last peers for
  // better candidates.
  void Tick();
  // Between ticks (TurnoverEvery): only the swaps.
  void Turnover();
  Clock::duration TurnoverEvery() const { return options_.TurnoverEvery; }
  // When no connection is left, none is coming and no address is left to
  // try: the line that ends the run.
  std::optional<std::string> NoPeerLeft(bool peersLeft);

 private:
  // Drops the peers that do not earn their places (or, waiting, would not).
  void dropUnearned(const std::vector<PeerView>& views);
  void fill();
  // Swaps the least deserving peers for candidates while they give way.
  void turnover();
  // Every connected peer as the ordering sees it, with the rate its address
  // was measured at on an earlier connection.
  std::vector<Ranked> rank(const std::vector<PeerView>& views);
  // The placed peer gives its place to the waiting one: it waits in its
  // turn, or leaves if it does not deliver.
  void swap(const PeerView& last, const Standing& standing, const PeerView& next);
  // With no waiting peer it gives way to: the known address that delivered
  // fastest before, if it would take the last place, is dialled.
  void dialKnown(const Standing& last, const std::vector<Standing>& others, std::size_t connected);
  // At the connection cap with addresses never tried: the slowest known
  // waiting peer, one that would not take the last place now, is let go so
  // that an untried address may be dialled. True if one was.
  bool letGoForUntried(const std::vector<PeerView>& views, const std::vector<Ranked>& peers);
  // Dials address `index`, already taken from the pool.
  void dial(std::size_t index);
  // The address is ours, as a connected peer sees us (OurPort).
  bool isOurOwn(const std::string& address);
  // A dial reported: its connection waits for a place, which the judgement
  // it triggers may give it at once. Once stopped, it is stopped instead.
  void dialed(DialResult r);
  // Lets a peer go for `why`, with its line; false if it was going already.
  bool drop(PeerRecord& peer, Leave why, const std::string& line);

  Scheduler& scheduler_;
  const Options options_;
  const AdoptFunc adopt_;
  const HoldFunc hold_;
  const std::stop_token stop_;

  std::unique_ptr<PeerPool> pool_;
  std::shared_ptr<Dialer> dialer_;
  // The stop may come from any task: it hands the dialer's stop to the loop.
  std::optional<std::stop_callback<std::function<void()>>> stopDials_;
  std::vector<std::pair<std::size_t, PeerOutcome>> earlyEnds_;  // before the pool was set
};

// How a peer stands, by the places' rules: it does not deliver once it has
// been idle for IdleGivesWayAfter or useless for UselessGivesWayAfter; it
// is judged once its rate means something.
Standing Judge(const PeerView& view, const Places::Options& options);
// Why a connected peer, placed or waiting, is let go on a tick, if it is:
// useless for UselessLeavesAfter (Useless); idle for IdleLeavesAfter
// (Choked if it chokes us, else Snubbed); its connection quiet for
// SilentLeavesAfter (silentFor, Silent).
std::optional<Leave> Unearned(const PeerView& view, Places::Clock::duration silentFor,
                              const Places::Options& options);
// Its rate means something: a few round trips' worth of blocks past TCP's
// ramp, or, for a slow peer, a while of being asked.
bool IsJudged(const PeerRate::Snapshot& rate, const Places::Options& options);

// A connected peer as the one ordering sees it.
struct Ranked {
  Standing standing;  // as a placed peer
  bool placed = false;
  bool choked = true;
  Candidate candidate;  // as a waiting peer
  // As a waiting peer, lower first: 0 known and unchoking us, 1 unmeasured
  // and unchoking us, 2 choking us (it may yet unchoke), 3 no candidate (it
  // does not deliver).
  int rank = 3;
};
// The peer as the ordering sees it; earlierRate: what its address delivered
// at on an earlier connection (0: never measured), which makes it known
// until this connection is judged.
Ranked Rank(const PeerView& view, double earlierRate, const Places::Options& options);
// The placed peers, from the one that most deserves its place to the one
// that least does (Deserves); of equals the one that came first.
std::vector<std::size_t> PlacedOrder(const std::vector<Ranked>& peers);
// The waiting peers, best candidate first: by rank, the known ones faster
// first, the unmeasured ones by ceiling (the nearer first); of equals the
// one that came first.
std::vector<std::size_t> CandidateOrder(const std::vector<Ranked>& peers);

// One turnover pass over every connected peer, in order: the last placed
// peer gives its place to the best waiting one it gives way to (GivesWay),
// then the next one up, until one does not (or ExplorePerTick tries have
// been made). Indices are into the ranking.
struct TurnoverPlan {
  std::vector<std::pair<std::size_t, std::size_t>> swaps;  // (placed, waiting)
  // The first placed peer that found no candidate, and the others it was
  // weighed with.
  std::optional<std::size_t> stuck;
  std::vector<Standing> stuckOthers;
};
TurnoverPlan PlanTurnover(const std::vector<Ranked>& peers, const Places::Options& options);

}  // namespace torrent
