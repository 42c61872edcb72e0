#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/peer/connection.hpp"
#include "internal/pieces/piece.hpp"
#include "internal/torrent/intake_clock.hpp"
#include "internal/torrent/peer_rate.hpp"

namespace torrent {

// Where a connected peer stands with us: one state, whatever the reason.
enum class Stage {
  Waiting,  // told that we are interested, asked for nothing, until it takes a place
  Placed,   // holds a place: asked for blocks
  Leaving,  // being let go (why: Leave); its requests and pieces went to the others
  Gone,     // removed from the scheduler: its connection ended
};

// Why we let a peer go, when we did.
enum class Leave {
  Stayed,   // it left on its own (or the run ended)
  Useless,  // it has no piece we lack
  Choked,   // it kept us choked
  Snubbed,  // it sat on our requests, or sent nothing however it turned its choke
  Yielded,  // it delivered nothing and gave its place to a candidate
  Slow,     // slower than the peers we keep: let go to try an address never tried
  Silent,   // its connection received nothing, not even a keep-alive, for long: its path may be dead
  Banned,   // its pieces failed verification too often, or it broke the protocol
};

// Everything the download knows of one connected peer: one record per
// connection (two connections may come from peers with one id), whether it
// holds a place or waits for one. Its identity is fixed when it is made.
// Its state is the scheduler's alone:
// changed and read only on the network loop, through Scheduler::state; the
// places read it as a PeerView.
class PeerRecord : public std::enable_shared_from_this<PeerRecord> {
 public:
  using Clock = std::chrono::steady_clock;

  PeerRecord(std::shared_ptr<peer::Connection> conn, std::string address, std::optional<std::size_t> poolIndex);
  PeerRecord(const PeerRecord&) = delete;
  PeerRecord& operator=(const PeerRecord&) = delete;

  const std::shared_ptr<peer::Connection> conn;
  const std::string& name;    // its connection's Name(), for log lines
  const std::string address;  // where it was reached, escaped for log lines
  const std::optional<std::size_t> poolIndex;  // its address in the peer pool
  // Names it to the piece manager as the sender of its blocks: unique in the
  // process, never kUnknownSender, so a verdict blames no other record.
  const pieces::SenderId id;
  // Its intake's waits on the storage tasks, which are not its own.
  IntakeClock clock;

 private:
  friend class Scheduler;
  friend struct PeerRecordProbe;  // tests read its state

  // Its choke and its pieces are the connection's alone (IsChoked,
  // CopyBitfield, HasPiece): read where needed, never copied here, so no
  // decision is made on a state older than the wire's.
  struct State {
    bool told = false;          // we sent it our interest
    bool interestSaid = false;  // and said so, once it held a place
    Stage stage = Stage::Waiting;
    Leave leave = Leave::Stayed;  // why it is leaving or gone (Stayed: on its own)
    bool shown = false;  // it has held a place: its lines are printed
    // Our work with it; its requests are in the scheduler's RequestTable.
    std::vector<int64_t> pieces;  // assigned to it
    PeerRate rate;
    // Since when we want something of it (unset while we do not): its
    // unchoke, or blocks we asked for.
    std::optional<Moment> wantingSince;
    std::optional<Moment> lastBlock;
    // Since when it has had no piece we lack (unset while it has one): a
    // leecher has one only now and then, between its own downloads.
    std::optional<Moment> uselessSince;
    // What it did wrong.
    std::unordered_map<int64_t, Clock::time_point> refused;  // piece -> until
    int failedPieces = 0;
    // Requests we withdrew or cancelled, by (piece, begin): a late answer
    // is dropped quietly, or kept while still missing (late: it timed out).
    // Its choke drops them all (the peer discarded every request); else
    // they are forgotten after the request time-out, the oldest first
    // beyond a few (Scheduler::rememberCancelled).
    struct Cancelled {
      bool late = false;
      Moment at;
    };
    std::map<std::pair<int64_t, int64_t>, Cancelled> cancelled;
    bool warnedUnrequested = false;
    // Requests it may have out at once when they are sized to it
    // (Scheduler::Options::Adaptive): from the floor up as it proves faster.
    int ceiling = 0;
    // Its blocks' shortest wait from request to arrival: its round trip,
    // with no queue ahead.
    std::optional<Clock::duration> minLatency;
    // Blocks it delivered per second, over the last spans of at least a
    // round trip (0 until one has passed), and the span being counted.
    double blocksPerSecond = 0;
    std::optional<Clock::time_point> windowStart;
    int windowBlocks = 0;
    // Until a queue builds at it, its rate stops rising or it loses a
    // request, its ceiling grows by one per block (Scheduler::adapt): the
    // best rate over a span so far, and the span's shortest wait.
    bool ramping = true;
    double rampBest = 0;
    std::optional<Clock::duration> windowLeast;
    // Blocks it rejected (fast extension), by (piece, begin), and when: not
    // asked of it again for a while, so that another peer gets them.
    std::map<std::pair<int64_t, int64_t>, Moment> rejected;
  };
  State state_;  // only through Scheduler::state, on the loop
};

// One connected peer, placed or waiting, as the places judge it on one tick. Times are
// its intake time (IntakeClock): its waits on our own disk are not counted.
struct PeerView {
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<PeerRecord> peer;
  bool placed = false;  // it holds a place (else it waits for one)
  bool shown = false;   // it has held one: its lines are printed
  bool choked = true;
  // Since it last had a piece we lack (or came), while it has none.
  std::optional<Clock::duration> uselessFor;
  int outstanding = 0;  // requests of ours it has not answered
  // Idle: since max(we wanted something of it, its unchoke or blocks we
  // asked for, its last block, and the last bytes of a block still
  // coming), while we do.
  std::optional<Clock::duration> idleFor;
  // While idle: a piece it was asked for is had by no other connected
  // peer, so letting it go leaves that piece with no source at all.
  bool onlySource = false;
  PeerRate::Snapshot rate;
};

}  // namespace torrent
