#include "internal/torrent/places.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include <asio/post.hpp>

#include "internal/common/console.hpp"
#include "internal/common/event_loop.hpp"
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
  // Nor two measured at nothing: they would swap on every turnover.
  if (candidate.known) return candidate.rate > 0 && candidate.rate >= rules.KnownFaster * last.rate;
  // Too far away to carry more than it does, whatever its upload.
  if (candidate.ceiling > 0 && candidate.ceiling < rules.KnownFaster * last.rate) return false;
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

Places::Places(Scheduler& scheduler, Options options, AdoptFunc adopt, HoldFunc hold, std::stop_token stop)
    : scheduler_(scheduler),
      options_(options),
      adopt_(std::move(adopt)),
      hold_(std::move(hold)),
      stop_(std::move(stop)) {}

void Places::SetPeerSource(std::unique_ptr<PeerPool> pool, std::shared_ptr<Dialer> dialer) {
  pool_ = std::move(pool);
  dialer_ = std::move(dialer);
  // Connections handed over before the pool that already ended.
  for (const auto& [index, outcome] : earlyEnds_) pool_->Ended(index, outcome, Clock::now());
  earlyEnds_.clear();
  stopDials_.emplace(stop_, [d = dialer_] { asio::post(common::NetworkLoop(), [d] { d->Stop(); }); });
  dialer_->ReportTo([this, hold = hold_()](DialResult r) { dialed(std::move(r)); });
}

std::size_t Places::AddAddresses(const std::vector<std::string>& addresses) {
  return pool_ ? pool_->Add(addresses) : 0;
}

bool IsJudged(const PeerRate::Snapshot& r, const Places::Options& options) {
  // The first block is not counted: until a second one comes, a peer slower
  // than a block per JudgeAfter would be judged at nothing.
  return r.Blocks >= 2 && r.FirstBlock &&
         ((r.Blocks >= options.JudgeBlocks && r.RoundTrip &&
           r.BusySinceFirstBlock >= options.JudgeRoundTrips * *r.RoundTrip) ||
          r.BusySinceFirstBlock >= options.JudgeAfter);
}

namespace {

// A peer that unchokes us and is the only one with a piece it was asked
// for is spared the idle bounds: let go, that piece would have no source
// left and the run would end short of it. Spared for as long as a silent
// peer is kept, not for ever: keep-alives alone must not hold the run.
bool idleTooLong(const PeerView& v, Places::Clock::duration after, const Places::Options& options) {
  if (!v.idleFor) return false;
  const bool spared = !v.choked && v.onlySource;
  return *v.idleFor >= (spared ? std::max(after, options.SilentLeavesAfter) : after);
}

}  // namespace

Standing Judge(const PeerView& v, const Places::Options& options) {
  Standing s;
  s.delivered = v.rate.Blocks > 0;
  const auto notDelivering = [&](Standing::Clock::duration idle) {
    s.kind = Standing::Kind::NotDelivering;
    s.idle = idle;
    return s;
  };
  if (v.uselessFor && *v.uselessFor >= options.UselessGivesWayAfter) return notDelivering(*v.uselessFor);
  // Wanted and sending nothing, whatever it does with its choke: a peer
  // that unchokes us now and then and never delivers is not young.
  if (idleTooLong(v, options.IdleGivesWayAfter, options)) return notDelivering(*v.idleFor);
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
    case Leave::Silent:
    case Leave::Stayed:
      break;
  }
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
  if (!line.empty()) common::WriteDetail(line);
  peer.conn->Stop();
  return true;
}

void Places::Tick() {
  if (stop_.stop_requested()) return;
  dropUnearned(scheduler_.Views());
  fill();
  turnover();
}

void Places::Turnover() {
  if (stop_.stop_requested()) return;
  turnover();
}

std::optional<Leave> Unearned(const PeerView& v, Places::Clock::duration silentFor, const Places::Options& options) {
  if (v.uselessFor && *v.uselessFor >= options.UselessLeavesAfter) return Leave::Useless;
  // However it turns its choke on and off, a peer we want blocks from
  // that sends none for long leaves; its requests go to the others.
  // Unchoking us is how a peer shares.
  if (idleTooLong(v, options.IdleLeavesAfter, options)) return v.choked ? Leave::Choked : Leave::Snubbed;
  // Nothing is wanted of a waiting peer that unchokes us: only its silence
  // tells that it is gone.
  if (silentFor >= options.SilentLeavesAfter) return Leave::Silent;
  return std::nullopt;
}

void Places::dropUnearned(const std::vector<PeerView>& views) {
  const auto now = Clock::now();
  for (const PeerView& v : views) {
    PeerRecord& p = *v.peer;
    const auto quiet = p.conn->QuietSince();
    const Clock::duration silentFor = quiet ? std::max(Clock::duration::zero(), now - *quiet) : Clock::duration::zero();
    const std::optional<Leave> why = Unearned(v, silentFor, options_);
    if (!why) continue;
    // A peer that only waited goes quietly, as it came.
    const auto say = [&](std::string line) { return v.shown ? line : std::string(); };
    const int64_t idle = v.idleFor ? wholeSeconds(*v.idleFor) : 0;
    switch (*why) {
      case Leave::Useless:
        drop(p, *why, say(fmt::format("Peer {} ({}) has no piece we lack, disconnecting\n", p.name, p.address)));
        break;
      case Leave::Choked:
        drop(p, *why,
             say(fmt::format("Peer {} ({}) kept us choked for {}s, disconnecting\n", p.name, p.address, idle)));
        break;
      case Leave::Snubbed:
        drop(p, *why,
             say(v.outstanding > 0 ? fmt::format("Peer {} ({}) sent no block for {}s with requests outstanding, "
                                                 "disconnecting\n",
                                                 p.name, p.address, idle)
                                   : fmt::format("Peer {} ({}) sent no block for {}s, disconnecting\n", p.name,
                                                 p.address, idle)));
        break;
      case Leave::Silent:
        drop(p, *why,
             say(fmt::format("Peer {} ({}) sent nothing for {}s, disconnecting\n", p.name, p.address,
                             wholeSeconds(silentFor))));
        break;
      default:  // no verdict of Unearned
        break;
    }
  }
}

Ranked Rank(const PeerView& view, double earlierRate, const Places::Options& options) {
  Ranked r;
  r.standing = Judge(view, options);
  r.placed = view.placed;
  r.choked = view.choked;
  const Standing& s = r.standing;
  if (s.kind == Standing::Kind::Measured || s.kind == Standing::Kind::AtCeiling) {
    r.candidate = Candidate{true, s.rate};
  } else if (earlierRate > 0) {
    r.candidate = Candidate{true, earlierRate};
  }
  r.candidate.ceiling = view.rate.Ceiling;
  r.rank = s.kind == Standing::Kind::NotDelivering ? 3 : r.choked ? 2 : r.candidate.known ? 0 : 1;
  return r;
}

std::vector<std::size_t> CandidateOrder(const std::vector<Ranked>& peers) {
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (!peers[i].placed) waiting.push_back(i);
  }
  // Of one rank, the known ones first, faster first; then the unmeasured
  // ones, the one that could carry most first.
  const auto key = [&](std::size_t i) {
    const Candidate& c = peers[i].candidate;
    return std::make_tuple(peers[i].rank, !c.known, -(c.known ? c.rate : c.ceiling));
  };
  std::stable_sort(waiting.begin(), waiting.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  return waiting;
}

std::vector<std::size_t> PlacedOrder(const std::vector<Ranked>& peers) {
  std::vector<std::size_t> placed;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (peers[i].placed) placed.push_back(i);
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [&](std::size_t a, std::size_t b) { return Deserves(peers[a].standing, peers[b].standing); });
  return placed;
}

TurnoverPlan PlanTurnover(const std::vector<Ranked>& peers, const Places::Options& options) {
  TurnoverPlan plan;
  std::vector<std::size_t> placed = PlacedOrder(peers);
  if (placed.size() < static_cast<std::size_t>(options.MaxPeers)) return plan;  // free places are filled first
  const std::vector<std::size_t> waiting = CandidateOrder(peers);
  std::vector<bool> gone(peers.size(), false);
  int explored = 0;
  for (; !placed.empty(); placed.pop_back()) {
    const std::size_t last = placed.back();
    // Everyone else that keeps a place, passed over or not.
    std::vector<Standing> others;
    for (std::size_t i : placed) {
      if (i != last && !gone[i]) others.push_back(peers[i].standing);
    }
    const Standing& s = peers[last].standing;
    const bool exploration = IsExploration(s, others, options.Rules);
    if (exploration && explored >= options.ExplorePerTick) return plan;
    std::optional<std::size_t> next;
    for (std::size_t w : waiting) {
      const Ranked& c = peers[w];
      if (gone[w] || c.rank == 3) continue;
      // A peer that delivers gives way only to one that unchokes us.
      if (s.kind != Standing::Kind::NotDelivering && c.choked) continue;
      if (GivesWay(s, others, c.candidate, options.Rules)) {
        next = w;
        break;
      }
    }
    if (!next) {
      if (!plan.stuck) {
        plan.stuck = last;
        plan.stuckOthers = others;
      }
      // Our request limit holds it back, not its upload: the next one up
      // may still give way.
      if (s.kind == Standing::Kind::AtCeiling) continue;
      return plan;
    }
    explored += exploration ? 1 : 0;
    gone[last] = true;
    gone[*next] = true;
    plan.swaps.emplace_back(last, *next);
  }
  return plan;
}

std::vector<Ranked> Places::rank(const std::vector<PeerView>& views) {
  std::vector<double> earlier(views.size(), 0);
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (const auto& index = views[i].peer->poolIndex; pool_ && index) earlier[i] = pool_->Rate(*index);
  }
  std::vector<Ranked> out;
  out.reserve(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) out.push_back(Rank(views[i], earlier[i], options_));
  return out;
}

void Places::turnover() {
  if (!pool_ || stop_.stop_requested()) return;
  // Near the end the endgame asks others for what a slow peer holds.
  if (!scheduler_.HasPiecesToHandOut()) return;
  const std::vector<PeerView> views = scheduler_.Views();
  const std::vector<Ranked> peers = rank(views);
  const TurnoverPlan plan = PlanTurnover(peers, options_);
  for (const auto& [last, next] : plan.swaps) swap(views[last], peers[last].standing, views[next]);
  // Nobody waiting would take the last place: an address that delivered
  // faster before may.
  if (plan.stuck) dialKnown(peers[*plan.stuck].standing, plan.stuckOthers, views.size());
}

void Places::dialKnown(const Standing& last, const std::vector<Standing>& others, std::size_t connected) {
  if (!pool_ || stop_.stop_requested()) return;
  const std::size_t open = connected + dialer_->InFlight();
  const auto address = pool_->FastestDue(Clock::now());
  if (!address || open >= static_cast<std::size_t>(options_.MaxConnections) ||
      !GivesWay(last, others, Candidate{true, pool_->Rate(*address)}, options_.Rules)) {
    return;
  }
  pool_->Take(*address);
  dial(*address);
}

void Places::swap(const PeerView& v, const Standing& s, const PeerView& next) {
  PeerRecord& p = *v.peer;
  PeerRecord& q = *next.peer;
  if (s.kind == Standing::Kind::NotDelivering) {
    const std::string what = v.uselessFor ? std::string("has no piece we lack")
                             : v.choked ? fmt::format("kept us choked for {}s", wholeSeconds(s.idle))
                                           : fmt::format("sent no block for {}s", wholeSeconds(s.idle));
    // It leaves: a peer that delivers nothing is not kept waiting.
    if (!drop(p, Leave::Yielded,
              fmt::format("🔄 Replacing peer {} ({}), which {}, with {}\n", p.name, p.address, what, q.address))) {
      return;
    }
  } else if (!scheduler_.Place(p, false,  // it waits, connected, for the ordering to place it again
                               fmt::format("🔄 Replacing slow peer {} ({}, {:.1f} KB/s) with {}\n", p.name, p.address,
                                           s.rate / 1024, q.address))) {
    return;
  }
  scheduler_.Place(q, true);
}

void Places::fill() {
  const auto now = Clock::now();
  if (!pool_ || stop_.stop_requested()) return;
  const std::vector<PeerView> views = scheduler_.Views();
  std::vector<Ranked> peers = rank(views);
  std::size_t placed = 0;
  for (const PeerView& v : views) placed += v.placed ? 1 : 0;
  const auto places = static_cast<std::size_t>(options_.MaxPeers);
  // A free place goes to the best waiting peer: even one that does not
  // deliver yet may.
  for (std::size_t w : CandidateOrder(peers)) {
    if (placed >= places) break;
    PeerRecord& q = *views[w].peer;
    if (!scheduler_.Place(q, true, fmt::format("🔄 Connected to {} (replacing a lost peer)\n", q.address))) continue;
    peers[w].placed = true;
    ++placed;
  }
  std::size_t connected = views.size();
  if (letGoForUntried(views, peers)) --connected;

  if (stop_.stop_requested()) return;
  std::size_t open = connected + dialer_->InFlight();
  const auto cap = static_cast<std::size_t>(options_.MaxConnections);
  // A place nobody can take is filled while any address can be dialled,
  // its back-off cut short if nothing else is left.
  for (std::size_t busy = placed + dialer_->InFlight(); busy < places && open < cap; ++busy, ++open) {
    auto next = pool_->NextForFreePlace(now);
    if (!next) break;
    dial(*next);
  }
  // The other connections wait, so that a place changes hands at once.
  for (; open < cap; ++open) {
    auto next = pool_->Next(now);
    if (!next) break;
    dial(*next);
  }
}

bool Places::letGoForUntried(const std::vector<PeerView>& views, const std::vector<Ranked>& peers) {
  const std::size_t open = views.size() + dialer_->InFlight();
  if (open < static_cast<std::size_t>(options_.MaxConnections) || !pool_->HasUntried()) return false;
  // The last placed peer, and the others it is weighed with.
  const std::vector<std::size_t> placed = PlacedOrder(peers);
  if (placed.size() < static_cast<std::size_t>(options_.MaxPeers)) return false;
  std::vector<Standing> others;
  for (std::size_t i = 0; i + 1 < placed.size(); ++i) others.push_back(peers[placed[i]].standing);
  const Standing& last = peers[placed.back()].standing;
  if (last.kind == Standing::Kind::Young) return false;  // what a place needs is not known yet
  // The waiting peer with the lowest best case (a known one's rate, an
  // unmeasured one's ceiling) that would not take the last place now.
  const auto bestCase = [](const Candidate& c) { return c.known ? c.rate : c.ceiling; };
  std::optional<std::size_t> slowest;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const Candidate& c = peers[i].candidate;
    if (peers[i].placed || (!c.known && c.ceiling <= 0) || GivesWay(last, others, c, options_.Rules)) continue;
    if (!c.known && c.ceiling >= options_.Rules.KnownFaster * last.rate) continue;  // it may yet be tried
    if (!slowest || bestCase(c) < bestCase(peers[*slowest].candidate)) slowest = i;
  }
  if (!slowest) return false;
  PeerRecord& p = *views[*slowest].peer;
  const double rate = bestCase(peers[*slowest].candidate);
  return drop(p, Leave::Slow,
              views[*slowest].shown ? fmt::format("Peer {} ({}, {:.1f} KB/s) is slower than the peers we keep, "
                                                  "disconnecting to try another\n",
                                                  p.name, p.address, rate / 1024)
                                    : std::string());
}

void Places::dial(std::size_t index) {
  if (isOurOwn(pool_->Address(index))) {
    pool_->Ended(index, PeerOutcome::Banned, Clock::now());  // never dialled
    return;
  }
  // Refused only when stopped or past the dialer's own limit: tried later.
  if (!dialer_->Dial(index, pool_->Address(index))) pool_->Failed(index, Clock::now());
}

bool Places::isOurOwn(const std::string& address) {
  if (options_.OurPort == 0) return false;
  for (const auto& p : scheduler_.Peers()) {
    const std::optional<std::string> ip = p->conn->ReportedAddress();
    if (!ip) continue;
    const bool v6 = ip->find(':') != std::string::npos;
    if (address == (v6 ? fmt::format("[{}]:{}", *ip, options_.OurPort) : fmt::format("{}:{}", *ip, options_.OurPort))) {
      return true;
    }
  }
  return false;
}

void Places::dialed(DialResult r) {
  if (r.err) {
    pool_->Failed(r.index, Clock::now());
    if (!r.early) common::Print("🔄 Could not connect to {}: {}\n", common::EscapeBytes(r.addr), *r.err);
    return;
  }
  if (stop_.stop_requested()) {
    r.conn->Stop();  // nothing would stop it later
    return;
  }
  pool_->Connected(r.index);
  // Adopted and judged in one pass, as a tick fills: the places see the
  // connection either as a dial or as a peer, never overfilled.
  adopt_(std::move(r.conn), r.addr, r.index);
  fill();
  turnover();
}

std::optional<std::string> Places::NoPeerLeft(bool peersLeft) {
  if (peersLeft) return std::nullopt;
  if (!pool_ || dialer_->InFlight() > 0 || !pool_->Exhausted()) return std::nullopt;
  // Nothing can bring the missing pieces: there is no second announce.
  return pool_->AllKeptUsChoked() ? "❌ All peers keep us choked" : "❌ All peers are gone";
}

}  // namespace torrent
