#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/common/channel.hpp"
#include "internal/common/mutex.hpp"
#include "internal/common/result.hpp"
#include "internal/peer/connection.hpp"
#include "internal/pieces/manager.hpp"
#include "internal/pieces/request.hpp"
#include "internal/torrent/peer_entry.hpp"
#include "internal/torrent/peer_pool.hpp"
#include "internal/torrent/torrent.hpp"

namespace torrent {

// Dials an address and gives a started connection (or why not); woken by stop.
using DialFunc = std::function<common::Result<std::shared_ptr<peer::Connection>>(
    const std::string& address, std::stop_token stop)>;

// The dial of this program: connect, handshake, and a started connection
// whose frame limit admits the torrent's bitfield.
DialFunc NewDialer(const Torrent& t, const common::Bytes20& peerID, std::chrono::steady_clock::duration connectTimeout);

// Keeps the connection places filled with peers that deliver. A place is
// earned by delivering: a peer that has nothing we lack, keeps us choked, or
// sits on our requests gives its place up. When every place is taken and
// another address could be tried, the slowest peer, unless our own request
// limit is what holds it back, gives its place up: to any address if it is
// clearly slower than the others, and otherwise only to a peer never measured
// (a spare or an untried address), so the list is explored but two known
// peers of about the same speed never trade places. One at a time. Free
// places go to late connections of the first batch (spares), then to the
// tracker's addresses by the pool's rules.
class Places {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int MaxPeers = 5;  // places: connections held at once
    int MaxRequestsPerPeer = 5;
    // A peer that has announced no piece we lack this long after it came.
    Clock::duration UselessAfter = std::chrono::seconds(10);
    // A peer that keeps us choked this long with no block since.
    Clock::duration ChokedFor = std::chrono::seconds(15);
    // An unchoking peer with requests outstanding and no block this long.
    Clock::duration SnubAfter = std::chrono::seconds(10);
    // A peer is judged for its speed only this long after its first block:
    // TCP ramps up, and the rate needs a window to mean something.
    Clock::duration Grace = std::chrono::seconds(2);
    // Clearly slower: below this share of the median rate of the others.
    double SlowerThan = 0.5;
    // Near its ceiling: at least this share of what our request limit lets
    // it carry per round trip. Such a peer is kept, however slow.
    double NearCeiling = 0.7;
    // Between two replacements of slow peers: one at a time.
    Clock::duration TurnoverGap = std::chrono::seconds(1);
  };

  // Adopt hands a connection to the download, in a place of its own; StartTask
  // runs a dial on a task the owner waits for.
  using AdoptFunc = std::function<void(std::shared_ptr<peer::Connection> conn, std::size_t poolIndex)>;
  using TaskFunc = std::function<void(std::function<void()>)>;

  Places(pieces::Manager& manager, pieces::RequestManager& requests, Options options, AdoptFunc adopt,
         TaskFunc startTask, std::stop_token stop);

  // Where places are filled from once the first connections are in: the
  // tracker's addresses, how to dial one, and the queue on which
  // `lateAttempts` earlier attempts will still report.
  void SetPeerSource(std::unique_ptr<PeerPool> pool, DialFunc dial,
                     std::shared_ptr<common::Channel<DialResult>> late, std::size_t lateAttempts) EXCLUDES(mu_);

  void AddPeer(std::shared_ptr<PeerEntry> entry) EXCLUDES(mu_);
  // Its connection ended: the address goes back to the pool, by how it went.
  void RemovePeer(const PeerEntry& entry) EXCLUDES(mu_);
  // A choke or unchoke of the peer was handled.
  void OnAvailabilityChanged(PeerEntry& entry) EXCLUDES(mu_);
  // The peer is dropped for lying to us; its address is never dialled again.
  void Ban(const PeerEntry& entry) EXCLUDES(mu_);

  // Once a second: drops peers that do not earn their places, replaces the
  // slowest if it is clearly slow, and fills free places.
  void Tick(Clock::time_point now) EXCLUDES(mu_);
  // When no connection is left, none is coming and no address is left to
  // try: the line that ends the run.
  std::optional<std::string> NoPeerLeft() EXCLUDES(mu_);
  // Stops the spares; nothing is dialled from now on.
  void Stop() EXCLUDES(mu_);

 private:
  enum class Leave { Stayed, Useless, Choked, Snubbed, Slow, Banned };
  struct Place {
    std::shared_ptr<PeerEntry> entry;
    std::optional<Clock::time_point> chokedSince;  // unset while it unchokes us
    Leave leave = Leave::Stayed;                   // why we dropped it, if we did
  };
  // A peer that holds a place, as judged on one tick.
  struct Judged {
    std::shared_ptr<PeerEntry> entry;
    std::optional<Clock::time_point> chokedSince;
  };

  // Drops the peers that do not earn their places; true when one was dropped.
  bool dropIdle(const std::vector<Judged>& peers, Clock::time_point now) EXCLUDES(mu_);
  // The slowest peer gives its place to another address, if it is clearly slow.
  void replaceSlowest(const std::vector<Judged>& peers, Clock::time_point now) EXCLUDES(mu_);
  void fill(Clock::time_point now) EXCLUDES(mu_);
  void collectLate(Clock::time_point now) REQUIRES(mu_);
  // The first spare still connected, marked as connected in the pool.
  std::optional<DialResult> takeSpare(Clock::time_point now) REQUIRES(mu_);
  // Dials address `index` on a task; a connection gets a place.
  void dial(std::size_t index, bool turnover) EXCLUDES(mu_);
  void drop(const PeerEntry& entry, Leave why) EXCLUDES(mu_);

  pieces::Manager& manager_;
  pieces::RequestManager& requests_;
  const Options options_;
  const AdoptFunc adopt_;
  const TaskFunc startTask_;
  const std::stop_token stop_;

  // A leaf: under it only the pool (no lock of its own) and a connection's
  // own lock are used.
  common::Mutex mu_;
  std::unordered_map<const PeerEntry*, Place> places_ GUARDED_BY(mu_);
  std::unique_ptr<PeerPool> pool_ GUARDED_BY(mu_);
  DialFunc dial_ GUARDED_BY(mu_);
  std::shared_ptr<common::Channel<DialResult>> late_ GUARDED_BY(mu_);
  std::size_t lateAttempts_ GUARDED_BY(mu_) = 0;
  std::vector<DialResult> spares_ GUARDED_BY(mu_);  // late successes waiting for a place
  int dialling_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<std::size_t, PeerOutcome>> earlyEnds_ GUARDED_BY(mu_);  // before the pool was set
  std::optional<Clock::time_point> lastTurnover_ GUARDED_BY(mu_);
  bool turnoverDialling_ GUARDED_BY(mu_) = false;  // a slow peer's replacement is being dialled
};

}  // namespace torrent
