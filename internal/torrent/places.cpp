#include "internal/torrent/places.hpp"

#include <algorithm>

#include "internal/common/console.hpp"
#include "internal/pieces/piece.hpp"

namespace torrent {

namespace {

int64_t wholeSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

DialFunc NewDialer(const Torrent& t, const common::Bytes20& peerID, std::chrono::steady_clock::duration connectTimeout) {
  const auto numPieces = static_cast<int64_t>(t.Info->Pieces.size());
  return [infoHash = t.InfoHash, peerID, numPieces, connectTimeout](
             const std::string& address, std::stop_token stop) -> common::Result<std::shared_ptr<peer::Connection>> {
    auto p = peer::ConnectToPeer(stop, std::chrono::steady_clock::now() + connectTimeout, address, infoHash, peerID);
    if (!p) return std::move(p).error();
    // A torrent of more pieces than the default frame limit covers still
    // needs its peers' bitfields.
    auto conn = peer::NewConnection((*p)->Conn, infoHash,
                                    {.MaxFrameSize = peer::MaxFrameSizeFor(numPieces), .NumPieces = numPieces});
    conn->ID = (*p)->ID;
    conn->Start();
    return conn;
  };
}

Places::Places(pieces::Manager& manager, pieces::RequestManager& requests, Options options, AdoptFunc adopt,
               TaskFunc startTask, std::stop_token stop)
    : manager_(manager),
      requests_(requests),
      options_(options),
      adopt_(std::move(adopt)),
      startTask_(std::move(startTask)),
      stop_(std::move(stop)) {}

void Places::SetPeerSource(std::unique_ptr<PeerPool> pool, DialFunc dial,
                           std::shared_ptr<common::Channel<DialResult>> late, std::size_t lateAttempts) {
  common::MutexLock lock(mu_);
  pool_ = std::move(pool);
  dial_ = std::move(dial);
  late_ = std::move(late);
  lateAttempts_ = late_ ? lateAttempts : 0;
  // Connections handed over before the pool that already ended.
  for (const auto& [index, outcome] : earlyEnds_) pool_->Ended(index, outcome, Clock::now());
  earlyEnds_.clear();
}

void Places::AddPeer(std::shared_ptr<PeerEntry> entry) {
  common::MutexLock lock(mu_);
  const PeerEntry* key = entry.get();
  const auto added = entry->added;
  places_[key] = Place{std::move(entry), added, Leave::Stayed};  // every peer starts by choking us
}

void Places::RemovePeer(const PeerEntry& entry) {
  const bool delivered = entry.rate.Get(Clock::now(), options_.MaxRequestsPerPeer, pieces::kBlockSize).TotalBytes > 0;
  common::MutexLock lock(mu_);
  Leave why = Leave::Stayed;
  if (auto it = places_.find(&entry); it != places_.end()) {
    why = it->second.leave;
    places_.erase(it);
  }
  if (!entry.poolIndex) return;
  PeerOutcome outcome = delivered ? PeerOutcome::Delivered : PeerOutcome::Fruitless;
  switch (why) {
    case Leave::Banned:
      outcome = PeerOutcome::Banned;
      break;
    case Leave::Slow:
      outcome = PeerOutcome::Replaced;
      break;
    case Leave::Useless:
      outcome = PeerOutcome::Fruitless;
      break;
    case Leave::Choked:
      if (!delivered) outcome = PeerOutcome::Choked;
      break;
    case Leave::Snubbed:
    case Leave::Stayed:
      break;
  }
  if (pool_) {
    pool_->Ended(*entry.poolIndex, outcome, Clock::now());
  } else {
    earlyEnds_.emplace_back(*entry.poolIndex, outcome);
  }
}

void Places::OnAvailabilityChanged(PeerEntry& entry) {
  const bool choked = entry.conn->IsChoked();
  common::MutexLock lock(mu_);
  auto it = places_.find(&entry);
  if (it == places_.end()) return;
  if (!choked) {
    it->second.chokedSince.reset();
  } else if (!it->second.chokedSince) {
    it->second.chokedSince = Clock::now();
  }
}

void Places::Ban(const PeerEntry& entry) { drop(entry, Leave::Banned); }

void Places::drop(const PeerEntry& entry, Leave why) {
  {
    common::MutexLock lock(mu_);
    if (auto it = places_.find(&entry); it != places_.end()) it->second.leave = why;
  }
  entry.conn->Stop();
}

void Places::Tick(Clock::time_point now) {
  std::vector<Judged> peers;
  {
    common::MutexLock lock(mu_);
    if (pool_) collectLate(now);
    for (const auto& [key, place] : places_) {
      if (!place.entry->conn->IsStopped()) peers.push_back({place.entry, place.chokedSince});
    }
  }
  if (!stop_.stop_requested() && !dropIdle(peers, now)) replaceSlowest(peers, now);
  fill(now);
}

bool Places::dropIdle(const std::vector<Judged>& peers, Clock::time_point now) {
  bool dropped = false;
  for (const Judged& p : peers) {
    PeerEntry& e = *p.entry;
    if (!e.conn->IsConnected()) continue;
    if (now - e.added >= options_.UselessAfter && !manager_.LacksAnyOf(e.conn->GetBitfield())) {
      common::Print("Peer {} has no piece we lack, disconnecting\n", e.name);
      drop(e, Leave::Useless);
      dropped = true;
      continue;
    }
    const auto lastBlock = e.rate.Get(now, options_.MaxRequestsPerPeer, pieces::kBlockSize).LastBlock;
    const bool choked = e.conn->IsChoked();
    const std::optional<Clock::time_point> oldest = requests_.OldestRequest(e.key);
    // However it turns its choke on and off, a peer we want blocks from
    // that sends none for long gives its place up: each unchoke renews our
    // requests, and each choke its choke time.
    if ((choked || oldest) && now - lastBlock.value_or(e.added) >= options_.ChokedFor + options_.SnubAfter) {
      common::Print("Peer {} sent no block for {}s, disconnecting\n", e.name,
                    wholeSeconds(now - lastBlock.value_or(e.added)));
      drop(e, Leave::Snubbed);
      dropped = true;
      continue;
    }
    if (choked) {
      // Unchoking us is how a peer shares; one that never does holds a place
      // that a peer which shares could use.
      const auto since = std::max(p.chokedSince.value_or(e.added), lastBlock.value_or(e.added));
      if (now - since < options_.ChokedFor) continue;
      common::Print("Peer {} kept us choked for {}s, disconnecting\n", e.name, wholeSeconds(now - since));
      drop(e, Leave::Choked);
      dropped = true;
      continue;
    }
    if (!oldest) continue;
    const auto since = std::max(*oldest, lastBlock.value_or(*oldest));
    if (now - since < options_.SnubAfter) continue;
    // Its requests go to the others as it leaves.
    common::Print("Peer {} sent no block for {}s with requests outstanding, disconnecting\n", e.name,
                  wholeSeconds(now - since));
    drop(e, Leave::Snubbed);
    dropped = true;
  }
  return dropped;
}

void Places::replaceSlowest(const std::vector<Judged>& peers, Clock::time_point now) {
  bool unknown = false;  // a peer we have never measured could take the place
  {
    common::MutexLock lock(mu_);
    if (!pool_ || turnoverDialling_ || peers.size() < static_cast<std::size_t>(options_.MaxPeers)) return;
    if (lastTurnover_ && now - *lastTurnover_ < options_.TurnoverGap) return;
    if (spares_.empty() && !pool_->HasCandidate(now)) return;
    unknown = !spares_.empty() || pool_->HasUntried();
  }
  // Near the end, the endgame asks others for what a slow peer holds.
  if (!manager_.HasAvailablePieces()) return;
  struct Rated {
    PeerEntry* entry;
    double rate;
    double ceiling;
  };
  std::vector<Rated> judged;
  for (const Judged& p : peers) {
    if (!p.entry->conn->IsConnected() || p.entry->conn->IsChoked()) continue;
    const auto r = p.entry->rate.Get(now, options_.MaxRequestsPerPeer, pieces::kBlockSize);
    if (!r.FirstBlock || now - *r.FirstBlock < options_.Grace) continue;
    judged.push_back({p.entry.get(), r.BytesPerSecond, r.Ceiling});
  }
  if (judged.empty()) return;
  auto slowest = std::min_element(judged.begin(), judged.end(), [](const Rated& a, const Rated& b) { return a.rate < b.rate; });
  // Running near what our request limit lets it carry: its upload is not
  // what holds it back, and no other peer at its distance would do better.
  if (slowest->ceiling > 0 && slowest->rate >= options_.NearCeiling * slowest->ceiling) return;
  // Clearly slower than the others gives its place to any other address;
  // otherwise only to one never measured, so that the list is explored (a
  // swarm's first five may all be slow) while two peers we know to be of
  // about the same speed never trade places.
  bool clearlySlower = false;
  if (judged.size() >= 2) {
    std::vector<double> others;
    for (auto it = judged.begin(); it != judged.end(); ++it) {
      if (it != slowest) others.push_back(it->rate);
    }
    std::nth_element(others.begin(), others.begin() + static_cast<long>(others.size() / 2), others.end());
    clearlySlower = slowest->rate < options_.SlowerThan * others[others.size() / 2];
  }
  if (!clearlySlower && !unknown) return;

  std::optional<DialResult> spare;
  std::optional<std::size_t> index;
  std::string address;
  {
    common::MutexLock lock(mu_);
    collectLate(now);
    spare = takeSpare(now);
    if (spare) {
      address = spare->addr;
    } else {
      // Untried addresses come first: when the others are all known, it is
      // one of those (back-off passed) that Next gives.
      index = pool_->Next(now);
      if (!index) return;
      address = pool_->Address(*index);
      ++dialling_;
      turnoverDialling_ = true;
    }
    lastTurnover_ = now;
    if (auto it = places_.find(slowest->entry); it != places_.end()) it->second.leave = Leave::Slow;
  }
  common::Print("🔄 Replacing slow peer {} ({:.1f} KB/s) with {}\n", slowest->entry->name, slowest->rate / 1024,
                common::EscapeBytes(address));
  slowest->entry->conn->Stop();
  if (spare) {
    adopt_(std::move(spare->conn), spare->index);
  } else {
    dial(*index, true);
  }
}

void Places::collectLate(Clock::time_point now) {
  while (lateAttempts_ > 0) {
    auto r = late_->TryReceive();
    if (!r) break;
    --lateAttempts_;
    if (r->err) {
      pool_->Failed(r->index, now);
    } else {
      spares_.push_back(std::move(*r));
    }
  }
}

std::optional<DialResult> Places::takeSpare(Clock::time_point now) {
  while (!spares_.empty()) {
    DialResult s = std::move(spares_.front());
    spares_.erase(spares_.begin());
    if (s.conn->IsStopped()) {  // it went away while it waited
      pool_->Ended(s.index, PeerOutcome::Fruitless, now);
      continue;
    }
    pool_->Connected(s.index);
    return s;
  }
  return std::nullopt;
}

void Places::fill(Clock::time_point now) {
  std::vector<DialResult> adopt;   // late successes that take a place
  std::vector<std::size_t> dials;  // addresses to dial now
  {
    common::MutexLock lock(mu_);
    if (!pool_ || stop_.stop_requested()) return;
    collectLate(now);
    // A peer dropped this tick no longer holds its place.
    const auto live = static_cast<std::size_t>(std::count_if(
        places_.begin(), places_.end(), [](const auto& p) { return !p.second.entry->conn->IsStopped(); }));
    std::size_t busy = live + static_cast<std::size_t>(dialling_);
    const auto places = static_cast<std::size_t>(options_.MaxPeers);
    while (busy < places) {
      auto s = takeSpare(now);
      if (!s) break;
      adopt.push_back(std::move(*s));
      ++busy;
    }
    while (busy < places) {
      auto next = pool_->Next(now);
      if (!next) break;
      dials.push_back(*next);
      ++dialling_;
      ++busy;
    }
  }
  for (auto& s : adopt) {
    common::Print("🔄 Connected to {} (replacing a lost peer)\n", s.addr);
    adopt_(std::move(s.conn), s.index);
  }
  for (std::size_t index : dials) dial(index, false);
}

void Places::dial(std::size_t index, bool turnover) {
  std::string address;
  DialFunc dialFunc;
  {
    common::MutexLock lock(mu_);
    address = pool_->Address(index);
    dialFunc = dial_;
  }
  startTask_([this, index, address, dialFunc, turnover] {
    auto conn = dialFunc(address, stop_);
    {
      common::MutexLock lock(mu_);
      --dialling_;
      if (turnover) turnoverDialling_ = false;
      if (conn) {
        pool_->Connected(index);
      } else {
        pool_->Failed(index, Clock::now());
      }
    }
    if (!conn) {
      common::Print("🔄 Could not connect to {}: {}\n", address, conn.error());
      return;
    }
    common::Print("🔄 Connected to {} (replacing a lost peer)\n", address);
    adopt_(std::move(*conn), index);
  });
}

std::optional<std::string> Places::NoPeerLeft() {
  common::MutexLock lock(mu_);
  if (!places_.empty()) return std::nullopt;
  if (!pool_ || dialling_ > 0 || lateAttempts_ > 0 || !spares_.empty() || !pool_->Exhausted()) return std::nullopt;
  // Nothing can bring the missing pieces: there is no second announce.
  return pool_->AllKeptUsChoked() ? "❌ All peers keep us choked" : "❌ All peers are gone";
}

void Places::Stop() {
  std::vector<DialResult> spares;
  {
    common::MutexLock lock(mu_);
    spares.swap(spares_);
  }
  for (auto& s : spares) s.conn->Stop();
}

}  // namespace torrent
