#include "internal/torrent/places.hpp"

#include <algorithm>
#include <numeric>

#include "internal/common/console.hpp"
#include "internal/pieces/piece.hpp"

namespace torrent {

namespace {

int64_t wholeSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The rates of the others that deliver and are judged.
std::vector<double> judgedRates(const std::vector<Standing>& others) {
  std::vector<double> rates;
  for (const Standing& o : others) {
    if (o.kind == Standing::Kind::Measured || o.kind == Standing::Kind::AtCeiling) rates.push_back(o.rate);
  }
  return rates;
}

// Below SlowerThan of the mean rate of the others: one fast peer among slow
// ones is enough to show that the swarm has faster peers than these.
bool clearlySlower(const Standing& last, const std::vector<Standing>& others, const TurnoverRules& rules) {
  const std::vector<double> rates = judgedRates(others);
  if (rates.empty()) return false;
  const double mean = std::accumulate(rates.begin(), rates.end(), 0.0) / static_cast<double>(rates.size());
  return last.rate < rules.SlowerThan * mean;
}

}  // namespace

namespace {

// Not delivering, then judged (whatever holds it back), then young.
int tier(Standing::Kind kind) {
  switch (kind) {
    case Standing::Kind::NotDelivering:
      return 0;
    case Standing::Kind::Measured:
    case Standing::Kind::AtCeiling:
      return 1;
    case Standing::Kind::Young:
      break;
  }
  return 2;
}

}  // namespace

bool Deserves(const Standing& a, const Standing& b) {
  if (tier(a.kind) != tier(b.kind)) return tier(a.kind) > tier(b.kind);
  switch (a.kind) {
    case Standing::Kind::NotDelivering:
      return a.idle < b.idle;
    case Standing::Kind::Measured:
    case Standing::Kind::AtCeiling:
      return a.rate > b.rate;
    case Standing::Kind::Young:
      break;
  }
  return false;
}

bool GivesWay(const Standing& last, const std::vector<Standing>& others, const Candidate& candidate,
              const TurnoverRules& rules) {
  switch (last.kind) {
    case Standing::Kind::NotDelivering:
      return true;
    case Standing::Kind::Young:
      return false;
    case Standing::Kind::AtCeiling:
    case Standing::Kind::Measured:
      break;
  }
  // Two known peers of about the same speed never trade places.
  if (candidate.known) return candidate.rate >= rules.KnownFaster * last.rate;
  // The only peer that delivers is not traded for a guess.
  if (std::none_of(others.begin(), others.end(),
                   [](const Standing& o) { return o.delivered && o.kind != Standing::Kind::NotDelivering; })) {
    return false;
  }
  if (clearlySlower(last, others, rules)) return true;
  // Our request limit holds it back, not its upload: a peer never measured,
  // at its distance, would do no better, so it is not tried in its place.
  if (last.kind == Standing::Kind::AtCeiling) return false;
  // Tried for a peer never measured only while it is the slowest judged,
  // and no young peer is heading to be clearly slower than it: then it may
  // well be the fastest.
  return std::none_of(others.begin(), others.end(), [&](const Standing& o) {
    if (o.kind == Standing::Kind::Young) return o.rate < rules.SlowerThan * last.rate;
    return tier(o.kind) == 1 && o.rate < last.rate;
  });
}

bool IsExploration(const Standing& last, const std::vector<Standing>& others, const TurnoverRules& rules) {
  return last.kind == Standing::Kind::Measured && !clearlySlower(last, others, rules);
}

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
    conn->HandshakeRoundTrip = (*p)->HandshakeRoundTrip;
    conn->Start();
    return conn;
  };
}

Places::Places(Scheduler& scheduler, Options options, AdoptFunc adopt, TaskFunc startTask, std::stop_token stop)
    : scheduler_(scheduler),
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

bool IsJudged(const PeerRate::Snapshot& r, const Places::Options& options) {
  return r.FirstBlock && ((r.Blocks >= options.JudgeBlocks && r.RoundTrip &&
                           r.BusySinceFirstBlock >= options.JudgeRoundTrips * *r.RoundTrip) ||
                          r.BusySinceFirstBlock >= options.JudgeAfter);
}

Standing Judge(const PeerView& v, const Places::Options& options) {
  Standing s;
  s.delivered = v.rate.Blocks > 0;
  const auto notDelivering = [&](Standing::Clock::duration idle) {
    s.kind = Standing::Kind::NotDelivering;
    s.idle = idle;
    return s;
  };
  if (v.uselessFor && *v.uselessFor >= options.YieldAfter) return notDelivering(*v.uselessFor);
  // Wanted and sending nothing, whatever it does with its choke: a peer
  // that unchokes us now and then and never delivers is not young.
  if (v.starvedFor && *v.starvedFor >= options.YieldChokedAfter) return notDelivering(*v.starvedFor);
  if (v.waitingFor && *v.waitingFor >= options.YieldAfter) return notDelivering(*v.waitingFor);
  const PeerRate::Snapshot& r = v.rate;
  s.rate = r.BytesPerSecond;  // a young peer's so far
  if (!IsJudged(r, options)) return s;
  s.kind = r.Ceiling > 0 && r.BytesPerSecond >= options.NearCeiling * r.Ceiling ? Standing::Kind::AtCeiling
                                                                                 : Standing::Kind::Measured;
  return s;
}

void Places::RemovePeer(const PeerRecord& peer, const Scheduler::Departure& d) {
  const bool delivered = d.Rate.TotalBytes > 0;
  PeerOutcome outcome = delivered ? PeerOutcome::Delivered : PeerOutcome::Fruitless;
  switch (d.Why) {
    case Leave::Banned:
      outcome = PeerOutcome::Banned;
      break;
    case Leave::Slow:
      outcome = PeerOutcome::Replaced;
      break;
    case Leave::Explored:
      outcome = PeerOutcome::Explored;
      break;
    case Leave::Yielded:
      outcome = delivered ? PeerOutcome::Replaced : d.Choked ? PeerOutcome::Choked : PeerOutcome::Fruitless;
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
  common::MutexLock lock(mu_);
  if (!peer.poolIndex) return;
  if (pool_) {
    pool_->Ended(*peer.poolIndex, outcome, Clock::now(), IsJudged(d.Rate, options_) ? d.Rate.BytesPerSecond : 0);
  } else {
    earlyEnds_.emplace_back(*peer.poolIndex, outcome);
  }
}

void Places::Ban(PeerRecord& peer, int failedPieces) {
  // The scheduler marked it leaving with its verdict.
  common::Print("Peer {} ({}) sent {} pieces that failed verification, disconnecting\n", peer.name, peer.address,
                failedPieces);
  peer.conn->Stop();
}

bool Places::drop(PeerRecord& peer, Leave why, const std::string& line) {
  if (!scheduler_.MarkLeaving(peer, why)) return false;
  if (!line.empty()) common::WriteOut(line);
  peer.conn->Stop();
  return true;
}

void Places::Tick() {
  common::MutexLock turn(turnMu_);
  if (stop_.stop_requested()) return;
  dropUnearned(scheduler_.Views());
  fill();
  turnover();
}

void Places::Turnover() {
  common::MutexLock turn(turnMu_);
  if (stop_.stop_requested()) return;
  turnover();
}

void Places::courtSpares(Clock::time_point now) {
  std::vector<std::shared_ptr<peer::Connection>> untold;
  {
    common::MutexLock lock(mu_);
    if (!pool_) return;
    collectLate(now);
    for (const Spare& s : spares_) {
      if (!s.interestedAt && !s.dial.conn->IsStopped()) untold.push_back(s.dial.conn);
    }
  }
  // Without our lock: the scheduler's is taken, and a send may wait.
  std::vector<peer::Connection*> told;
  for (const auto& conn : untold) {
    const std::vector<uint8_t> pieces = conn->GetBitfield();
    if (pieces.empty() || !scheduler_.Wants(pieces)) continue;
    if (conn->SendInterested()) told.push_back(conn.get());
  }
  if (told.empty()) return;
  common::MutexLock lock(mu_);
  for (Spare& s : spares_) {
    if (std::find(told.begin(), told.end(), s.dial.conn.get()) != told.end()) s.interestedAt = now;
  }
}

void Places::dropUnearned(const std::vector<PeerView>& views) {
  for (const PeerView& v : views) {
    PeerRecord& p = *v.peer;
    if (v.uselessFor && *v.uselessFor >= options_.UselessAfter) {
      drop(p, Leave::Useless, fmt::format("Peer {} ({}) has no piece we lack, disconnecting\n", p.name, p.address));
      continue;
    }
    // However it turns its choke on and off, a peer we want blocks from
    // that sends none for long gives its place up.
    if (v.starvedFor && *v.starvedFor >= options_.ChokedFor + options_.SnubAfter) {
      drop(p, Leave::Snubbed,
           fmt::format("Peer {} ({}) sent no block for {}s, disconnecting\n", p.name, p.address,
                       wholeSeconds(*v.starvedFor)));
      continue;
    }
    // Unchoking us is how a peer shares; one that never does holds a place
    // that a peer which shares could use.
    if (v.chokedFor && *v.chokedFor >= options_.ChokedFor) {
      drop(p, Leave::Choked,
           fmt::format("Peer {} ({}) kept us choked for {}s, disconnecting\n", p.name, p.address,
                       wholeSeconds(*v.chokedFor)));
      continue;
    }
    // Its requests go to the others as it leaves.
    if (v.waitingFor && *v.waitingFor >= options_.SnubAfter) {
      drop(p, Leave::Snubbed,
           fmt::format("Peer {} ({}) sent no block for {}s with requests outstanding, disconnecting\n", p.name,
                       p.address, wholeSeconds(*v.waitingFor)));
    }
  }
}

void Places::turnover() {
  const auto now = Clock::now();
  {
    common::MutexLock lock(mu_);
    if (!pool_ || stop_.stop_requested()) return;
  }
  // Near the end the endgame asks others for what a slow peer holds.
  if (!scheduler_.HasPiecesToHandOut()) return;
  const std::vector<PeerView> views = scheduler_.Views();
  if (views.size() < static_cast<std::size_t>(options_.MaxPeers)) return;  // free places are filled first
  std::vector<Standing> standings;
  for (const PeerView& v : views) standings.push_back(Judge(v, options_));
  std::vector<std::size_t> order(views.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return Deserves(standings[a], standings[b]); });

  int explored = 0;
  int covered = 0;  // of the last peers, those a replacement is being dialled for
  {
    common::MutexLock lock(mu_);
    covered = turnoverDials_;
  }
  courtSpares(now);
  std::vector<bool> gone(views.size(), false);
  for (; !order.empty(); order.pop_back()) {
    const std::size_t last = order.back();
    // Everyone else that keeps a place, passed over or not.
    std::vector<Standing> others;
    for (std::size_t i = 0; i < views.size(); ++i) {
      if (i != last && !gone[i]) others.push_back(standings[i]);
    }
    const Standing& s = standings[last];
    const bool exploration = IsExploration(s, others, options_.Rules);
    if (exploration && explored >= options_.ExplorePerTick) return;
    const auto givesWayTo = [&](const Candidate& c) { return GivesWay(s, others, c, options_.Rules); };
    if (covered > 0) {
      // A replacement is on its way for one of the last peers; one that has
      // connected takes the last place now, whichever dial it came from, so
      // that a pass that no longer agrees with the one that dialled does
      // not leave it waiting.
      --covered;
      std::optional<Spare> arrived;
      {
        common::MutexLock lock(mu_);
        arrived = takeSpare(now, givesWayTo, SpareRank::Unchokes);
      }
      if (arrived) {
        explored += exploration ? 1 : 0;
        gone[last] = true;
        swap(views[last], s, exploration, std::move(*arrived));
      }
      continue;
    }

    // An address that delivered clearly faster before, then a connected
    // spare, then an address never tried.
    std::optional<Spare> spare;
    std::optional<std::size_t> address;
    std::vector<Spare> expired;
    {
      common::MutexLock lock(mu_);
      collectLate(now);
      expired = expireSpares(now);
      const std::size_t open = views.size() + spares_.size() + lateAttempts_ + static_cast<std::size_t>(dialling_) +
                               static_cast<std::size_t>(turnoverDials_);
      const bool canDial = turnoverDials_ < options_.MaxTurnoverDials &&
                           open < static_cast<std::size_t>(options_.MaxConnections);
      const auto untried = pool_->FirstUntried();
      if (auto known = pool_->FastestDue(now); canDial && known && givesWayTo(candidateOf(*known))) {
        address = known;
      } else if ((spare = takeSpare(now, givesWayTo, SpareRank::Unchokes))) {
        // A connected spare it gives way to, that unchokes us.
      } else if (hasSpare(now, givesWayTo, SpareRank::Unknown)) {
        // One that may: known within a moment.
      } else if (canDial && untried && givesWayTo(Candidate{})) {
        address = untried;
      } else if (s.kind == Standing::Kind::NotDelivering && (spare = takeSpare(now, givesWayTo))) {
        // For a peer that does not deliver, when nothing better can be had:
        // one that keeps us choked may yet unchoke.
      }
      if (address) {
        pool_->Take(*address);
        ++turnoverDials_;
      }
    }
    for (Spare& e : expired) e.dial.conn->Stop();
    if (!spare && !address) {
      // Our request limit holds it back, not its upload: the next one up
      // may still give way.
      if (s.kind == Standing::Kind::AtCeiling) continue;
      return;
    }
    explored += exploration ? 1 : 0;
    gone[last] = true;
    if (address) {
      dial(*address, true);  // swapped in once connected
      continue;
    }
    swap(views[last], s, exploration, std::move(*spare));
  }
}

void Places::swap(const PeerView& v, const Standing& s, bool exploration, Spare spare) {
  PeerRecord& p = *v.peer;
  const std::string to = common::EscapeBytes(spare.dial.addr);
  std::string line;
  Leave why = exploration ? Leave::Explored : Leave::Slow;
  if (s.kind == Standing::Kind::NotDelivering) {
    why = Leave::Yielded;
    const std::string what = v.uselessFor ? std::string("has no piece we lack")
                             : v.chokedFor ? fmt::format("kept us choked for {}s", wholeSeconds(*v.chokedFor))
                                           : fmt::format("sent no block for {}s", wholeSeconds(s.idle));
    line = fmt::format("🔄 Replacing peer {} ({}), which {}, with {}\n", p.name, p.address, what, to);
  } else {
    line = fmt::format("🔄 Replacing slow peer {} ({}, {:.1f} KB/s) with {}\n", p.name, p.address, s.rate / 1024, to);
  }
  if (!drop(p, why, line)) {
    // It is going already: the spare waits for the next place.
    common::MutexLock lock(mu_);
    spares_.insert(spares_.begin(), std::move(spare));
    return;
  }
  adopt(std::move(spare.dial), "");
}

void Places::collectLate(Clock::time_point now) {
  while (lateAttempts_ > 0) {
    auto r = late_->TryReceive();
    if (!r) break;
    --lateAttempts_;
    if (r->err) {
      pool_->Failed(r->index, now);
    } else {
      spares_.push_back({std::move(*r), false, now, std::nullopt});
    }
  }
}

Places::SpareRank Places::rankOf(const Spare& s, Clock::time_point now) const {
  if (s.interestedAt && !s.dial.conn->IsChoked()) return SpareRank::Unchokes;
  // A seeder with a free upload slot unchokes us at once.
  return now - s.interestedAt.value_or(s.since) < options_.SpareUnchokesWithin ? SpareRank::Unknown
                                                                               : SpareRank::Choking;
}

std::optional<Places::Spare> Places::takeSpare(Clock::time_point now,
                                               const std::function<bool(const Candidate&)>& wanted,
                                               SpareRank worst) {
  for (auto it = spares_.begin(); it != spares_.end();) {
    if (!it->dial.conn->IsStopped()) {
      ++it;
      continue;
    }
    pool_->Ended(it->dial.index, PeerOutcome::Fruitless, now);  // it went away while it waited
    it = spares_.erase(it);
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < spares_.size(); ++i) {
    const SpareRank r = rankOf(spares_[i], now);
    if (r > worst || (best && r >= rankOf(spares_[*best], now))) continue;
    if (wanted && !wanted(candidateOf(spares_[i].dial.index))) continue;
    best = i;
  }
  if (!best) return std::nullopt;
  Spare s = std::move(spares_[*best]);
  spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(*best));
  pool_->Connected(s.dial.index);
  return s;
}

bool Places::hasSpare(Clock::time_point now, const std::function<bool(const Candidate&)>& wanted,
                      SpareRank rank) const {
  for (const Spare& s : spares_) {
    if (!s.dial.conn->IsStopped() && rankOf(s, now) == rank && wanted(candidateOf(s.dial.index))) return true;
  }
  return false;
}

std::vector<Places::Spare> Places::expireSpares(Clock::time_point now) {
  std::vector<Spare> expired;
  for (auto it = spares_.begin(); it != spares_.end();) {
    const bool choking = rankOf(*it, now) == SpareRank::Choking;
    // Told that we are interested and still choking us, or never showing a
    // piece we lack.
    const PeerOutcome fruitless = it->interestedAt ? PeerOutcome::Choked : PeerOutcome::Fruitless;
    if (choking && now - it->since >= options_.ChokedFor) {
      pool_->Ended(it->dial.index, fruitless, now);
    } else if (it->turnover && now - it->since >= options_.SpareWait) {
      if (choking) {
        pool_->Ended(it->dial.index, fruitless, now);
      } else {
        // It did nothing wrong: back as it was, untried or known for what
        // it delivered before.
        pool_->PutBack(it->dial.index, now);
      }
    } else {
      ++it;
      continue;
    }
    expired.push_back(std::move(*it));
    it = spares_.erase(it);
  }
  return expired;
}

Candidate Places::candidateOf(std::size_t poolIndex) const {
  const double rate = pool_->Rate(poolIndex);
  return Candidate{rate > 0, rate};
}

void Places::fill() {
  const auto now = Clock::now();
  const std::size_t held = scheduler_.Holding();
  std::vector<DialResult> adopt;   // late successes that take a place
  std::vector<std::size_t> dials;  // addresses to dial now
  {
    common::MutexLock lock(mu_);
    if (!pool_ || stop_.stop_requested()) return;
    collectLate(now);
    std::size_t busy = held + static_cast<std::size_t>(dialling_);
    const auto places = static_cast<std::size_t>(options_.MaxPeers);
    while (busy < places) {
      auto s = takeSpare(now);
      if (!s) break;
      adopt.push_back(std::move(s->dial));
      ++busy;
    }
    // A free place is filled while any address can be dialled, its
    // back-off cut short if nothing else is left.
    while (busy < places) {
      auto next = pool_->NextForFreePlace(now);
      if (!next) break;
      dials.push_back(*next);
      ++dialling_;
      ++busy;
    }
  }
  for (auto& s : adopt) {
    const std::string line = fmt::format("🔄 Connected to {} (replacing a lost peer)\n", common::EscapeBytes(s.addr));
    this->adopt(std::move(s), line);
  }
  for (std::size_t index : dials) dial(index, false);
}

void Places::adopt(DialResult spare, const std::string& line) {
  if (!line.empty()) common::WriteOut(line);
  adopt_(std::move(spare.conn), spare.addr, spare.index);
}

void Places::dial(std::size_t index, bool forTurnover) {
  std::string address;
  DialFunc dialFunc;
  {
    common::MutexLock lock(mu_);
    address = pool_->Address(index);
    dialFunc = dial_;
  }
  const bool started = startTask_([this, index, address, dialFunc, forTurnover] {
    auto conn = dialFunc(address, stop_);
    if (!conn) {
      {
        common::MutexLock lock(mu_);
        --(forTurnover ? turnoverDials_ : dialling_);
        pool_->Failed(index, Clock::now());
      }
      common::Print("🔄 Could not connect to {}: {}\n", common::EscapeBytes(address), conn.error());
      return;
    }
    // Taken or parked under the turn lock, as a tick fills and judges: a
    // tick sees the connection either as a dial or as held, so the places
    // are never overfilled.
    common::MutexLock turn(turnMu_);
    bool stopped = false;
    {
      common::MutexLock lock(mu_);
      --(forTurnover ? turnoverDials_ : dialling_);
      // Checked under our lock: the stop is given before Stop takes it, so a
      // spare parked before the check is stopped there, and none after it.
      stopped = stop_.stop_requested();
      if (stopped) {
        // Nothing would stop it later.
      } else if (forTurnover) {
        // It waits as a spare; the judgement below swaps it in.
        spares_.push_back({DialResult{*conn, address, std::nullopt, index}, true, Clock::now(), std::nullopt});
      } else {
        pool_->Connected(index);
      }
    }
    if (stopped) {
      (*conn)->Stop();
      return;
    }
    if (forTurnover) {
      fill();
      turnover();
      return;
    }
    adopt(DialResult{std::move(*conn), address, std::nullopt, index},
          fmt::format("🔄 Connected to {} (replacing a lost peer)\n", common::EscapeBytes(address)));
  });
  if (!started) {
    common::MutexLock lock(mu_);
    --(forTurnover ? turnoverDials_ : dialling_);
    pool_->Failed(index, Clock::now());
  }
}

std::optional<std::string> Places::NoPeerLeft(bool peersLeft) {
  if (peersLeft) return std::nullopt;
  common::MutexLock lock(mu_);
  if (!pool_ || dialling_ > 0 || turnoverDials_ > 0 || lateAttempts_ > 0 || !spares_.empty() || !pool_->Exhausted()) {
    return std::nullopt;
  }
  // Nothing can bring the missing pieces: there is no second announce.
  return pool_->AllKeptUsChoked() ? "❌ All peers keep us choked" : "❌ All peers are gone";
}

void Places::Stop() {
  std::vector<Spare> spares;
  {
    common::MutexLock lock(mu_);
    spares.swap(spares_);
  }
  for (auto& s : spares) s.dial.conn->Stop();
}

}  // namespace torrent
