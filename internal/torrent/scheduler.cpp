#include "internal/torrent/scheduler.hpp"

#include <algorithm>
#include <bit>

#include "internal/common/console.hpp"

namespace torrent {

namespace {

// New pieces one call of fill may hand a peer: each brings at least one
// request, so the request limit ends the loop first; this only bounds it.
constexpr int kMaxNewPiecesPerFill = 8;

// Block b of a piece of `length` bytes, without its data.
pieces::Block blockAt(int64_t length, int64_t b) {
  const int64_t begin = b * pieces::kBlockSize;
  return {begin, std::min(pieces::kBlockSize, length - begin), {}};
}

}  // namespace

Scheduler::Scheduler(pieces::Manager& manager, Options options)
    : manager_(manager), options_(options), selector_(pieces::NewPieceSelector()) {}

void Scheduler::AddPeer(std::shared_ptr<PeerRecord> peer, bool placed) {
  State& s = state(*peer);
  const Moment now = nowAt(*peer);
  s.uselessSince = now;  // until it shows a piece we lack
  s.wantingSince = now;
  s.stage = placed ? Stage::Placed : Stage::Waiting;
  s.ceiling = options_.MaxRequestsPerPeer;
  // Rejects come on its reader, on the loop, as everything here; the
  // record may be gone by then.
  peer->conn->SetOnRejected([this, weak = std::weak_ptr<PeerRecord>(peer)](const peer::RequestItem& r) {
    if (auto q = weak.lock()) rejected(*q, r);
  });
  introduce(*peer);
  peers_.push_back(std::move(peer));
}

bool Scheduler::Place(PeerRecord& p, bool placed, std::string line) {
  State& s = state(p);
  if (s.stage != (placed ? Stage::Waiting : Stage::Placed) || p.conn->IsStopped()) return false;
  if (!line.empty()) common::WriteDetail(line);
  s.stage = placed ? Stage::Placed : Stage::Waiting;
  if (placed) {
    introduce(p);
    fill(p);
  } else {
    // It waits: its requests and pieces go to the peer in its place.
    withdraw(p);
    fillAll();
  }
  return true;
}

bool Scheduler::Shown(PeerRecord& p) {
  return state(p).shown;
}

void Scheduler::introduce(PeerRecord& p) {
  State& s = state(p);
  if (s.stage != Stage::Placed) return;
  if (!s.shown) {
    s.shown = true;
    say("Handling peer {}\n", p.name);
  }
  if (!s.interestSaid && lacksAnyOf(p)) {
    s.interestSaid = true;
    say("Peer {} is useful, sending interested\n", p.name);
  }
}

Scheduler::Departure Scheduler::RemovePeer(PeerRecord& p) {
  State& s = state(p);
  Departure out;
  out.Rate = s.rate.Get(nowAt(p).Intake(), limit(p), pieces::kBlockSize, p.conn->HandshakeRoundTrip);
  out.Why = s.leave;
  out.Choked = p.conn->IsChoked();
  if (s.stage == Stage::Gone) return out;
  p.conn->SetOnRejected(nullptr);
  withdraw(p);
  s.stage = Stage::Gone;
  std::erase_if(peers_, [&](const auto& q) { return q.get() == &p; });
  // Its pieces go to the others now, not at the next tick.
  fillAll();
  return out;
}

void Scheduler::OnAvailabilityChanged(PeerRecord& p) {
  State& s = state(p);
  if (s.stage == Stage::Gone) return;
  const Moment now = nowAt(p);
  // A peer that waits is told as well: a seeder unchokes us, or not, while
  // it waits, and one that does can take a place at once.
  if (!s.told && lacksAnyOf(p)) {
    s.told = true;
    // A failed send ends the connection itself.
    if (!p.conn->IsInteresting()) (void)p.conn->SendInterested();
  }
  introduce(p);
  if (p.conn->IsChoked() && remote_.fast(*p.conn)) {
    // It keeps our requests and rejects each it drops: they leave the table
    // as its rejects come, or by their time-out. The pieces it does not
    // allow us while choking go to the others meanwhile.
    const std::vector<int64_t> pieces = s.pieces;
    bool released = false;
    for (int64_t piece : pieces) {
      if (mayAsk(p, piece)) continue;
      release(p, piece);
      released = true;
    }
    if (released) fillAll();
    fill(p);
  } else if (p.conn->IsChoked()) {
    // It dropped every request we had out: withdrawn now, so that its slots
    // are free at the next unchoke, and its pieces go to the others. No
    // work was added since the choke: none is given to a choking peer.
    // Nor will it answer any request it had, cancelled ones too.
    s.cancelled.clear();
    if (asks_.Outstanding(p.id) > 0 || !s.pieces.empty()) {
      withdraw(p, true);
      fillAll();
    }
  } else {
    // An unchoke's first requests carry on the wait that its choke began.
    fill(p);
  }
  updateWanting(p, now);
}

Scheduler::Taken Scheduler::TakeBlock(PeerRecord& p, peer::PieceData& block) {
  Taken out;
  State& s = state(p);
  // None for a late answer to a timed-out request. Its slot is free from
  // here: the block is stored in this same step.
  const std::optional<Request> asked = asks_.Take(p.id, block.PieceIndex, block.Begin);
  if (asked && static_cast<int64_t>(block.Data.size()) != asked->length) {
    // Not the length we asked for: the peer breaks the protocol, and
    // asking it again would only repeat the exchange, as fast as it
    // answers. It is let go, and never dialled again.
    say("Peer {} ({}) sent {} bytes for a block of {} (piece {}, begin {}), disconnecting\n", p.name, p.address,
        block.Data.size(), asked->length, block.PieceIndex, block.Begin);
    if (holdsOrWaits(s)) s.stage = Stage::Leaving;
    s.leave = Leave::Banned;
    dropped(p);
    withdraw(p);
    fillAll();
    block.Data = {};
    out.endIntake = true;
    return out;
  }
  const bool full = asks_.Outstanding(p.id) + (asked ? 1 : 0) >= limit(p);
  if (asked) {
    dropped(p);
  } else {
    const auto c = s.cancelled.find({block.PieceIndex, block.Begin});
    // A block we asked for and gave up waiting on is kept if still missing
    // (the store skips a block it holds). The answer to a request we
    // cancelled or withdrew otherwise is dropped quietly.
    // A piece fetched whole from one peer takes no other's.
    const bool late = c != s.cancelled.end() && c->second.late &&
                      (!solo_.contains(block.PieceIndex) || ownerOf(block.PieceIndex) == &p);
    if (c != s.cancelled.end()) {
      s.cancelled.erase(c);
    } else if (!s.warnedUnrequested) {
      s.warnedUnrequested = true;
      say("Peer {} sent a block we did not request (piece {}, begin {}); dropping unrequested blocks\n", p.name,
          block.PieceIndex, block.Begin);
    }
    if (!late) {
      block.Data = {};
      fill(p);
      return out;
    }
  }
  const auto bytes = static_cast<int64_t>(block.Data.size());
  auto stored = manager_.StoreBlock(block.PieceIndex, block.Begin, block.Data.span(), p.id);
  block.Data = {};  // the frame's buffer goes now, not with the next block
  if (!stored) {
    if (manager_.GetStorageError()) {
      out.endIntake = true;  // the run is ending already
      return out;
    }
    say("Error handling piece data from peer {}: {}\n", p.name, stored.error());
    fill(p);
    return out;
  }
  const Moment now = nowAt(p);
  // A late block says nothing of its round trip, nor does one whose peer
  // waited on our disk meanwhile: the wait, taken off its intake time, may
  // have overlapped the block's way here, and the round trip would seem
  // shorter than it is.
  if (asked) {
    std::optional<Clock::duration> latency;
    if (now.Stalled == asked->at.Stalled) latency = now.Intake() - asked->at.Intake();
    s.rate.OnBlock(bytes, latency, now.Intake());
    adapt(p, now.Intake(), latency, full);
  }
  s.lastBlock = now;
  // Its other requests (endgame) are cancelled: those slots are free again.
  takeBackAsks(block.PieceIndex, block.Begin, stored->Completed.has_value());
  if (stored->Completed) out.completed = std::move(stored->Completed);
  fill(p);
  for (PeerRecord* q : others_) {
    if (q != &p) fill(*q);
  }
  return out;
}

std::vector<std::pair<std::shared_ptr<PeerRecord>, int>> Scheduler::OnPieceFinished(
    int64_t piece, std::span<const pieces::SenderId> senders, bool verified) {
  std::vector<std::pair<std::shared_ptr<PeerRecord>, int>> banned;
  if (verified) {
    solo_.erase(piece);
    return banned;
  }
  const auto now = options_.Now();
  // Failed: it goes to another peer first, if one has it. Only a peer that
  // sent all of it is known to have spoiled it: that one has one failure
  // more, and goes once it has failed too often. Of several senders any one
  // may be honest (its piece released part-way and finished by a liar):
  // nobody is blamed, and the piece is fetched again whole from one peer,
  // whose own failure then counts. A peer gone since is not in peers_: it
  // is not blamed.
  const std::optional<pieces::SenderId> culprit =
      senders.size() == 1 ? std::optional(senders.front()) : std::nullopt;
  if (culprit) {
    solo_.erase(piece);
  } else if (senders.size() > 1) {
    solo_.insert(piece);
    // The verdict comes after the piece's reset: an attempt under way may
    // hold or be asking for several peers' blocks. It starts again.
    for (const auto& q : peers_) cancelAsks(*q, piece);
    if (PeerRecord* owner = ownerOf(piece)) release(*owner, piece);
  }
  for (const auto& q : peers_) {
    if (std::find(senders.begin(), senders.end(), q->id) == senders.end()) continue;
    State& qs = state(*q);
    qs.refused[piece] = now + options_.RefuseFor;
    if (q->id != culprit) continue;
    const int failed = ++qs.failedPieces;
    // Leaving for a liar, whatever it was leaving for before: its address
    // is never dialled again.
    if (failed >= options_.MaxFailedPieces && qs.leave != Leave::Banned) {
      qs.stage = Stage::Leaving;
      qs.leave = Leave::Banned;
      withdraw(*q);
      banned.emplace_back(q, failed);
    }
  }
  // The piece is to be had again.
  fillAll();
  return banned;
}

void Scheduler::HandleTimeouts(Clock::duration timeout) {
  bool any = false;
  for (const auto& q : peers_) {
    State& s = state(*q);
    const Moment now = nowAt(*q);
    // An answer not here by now is not coming.
    std::erase_if(s.cancelled, [&](const auto& c) { return IntakeClock::Between(c.second.at, now) > timeout; });
    // One at a time, oldest first: a piece fetched whole takes its other
    // requests with it.
    const auto late = [&](const Request& r) { return IntakeClock::Between(r.at, now) > timeout; };
    bool took = false;
    while (const std::optional<Request> a = asks_.TakeFirstOf(q->id, late)) {
      any = took = true;
      say("Request timeout: piece {}, begin {}\n", a->piece, a->begin);
      // Cancelled on the wire, so that no more than our limit is out; if
      // its block comes all the same, it is kept while still missing.
      rememberCancelled(*q, a->piece, a->begin, true);
      q->conn->CancelRequest(a->piece, a->begin, a->length);
      // A piece whose peer stays silent goes to another peer.
      if (std::find(s.pieces.begin(), s.pieces.end(), a->piece) != s.pieces.end()) {
        s.refused[a->piece] = now.At + options_.RefuseFor;
        release(*q, a->piece);
      }
    }
    if (took) {
      s.ramping = false;  // asked for more than it delivers
      dropped(*q);
    }
  }
  if (any) fillAll();
}

void Scheduler::RequestPass() {
  fillAll();
}

std::vector<PeerView> Scheduler::Views() {
  std::vector<PeerView> out;
  for (const auto& q : peers_) {
    State& s = state(*q);
    if (!holdsOrWaits(s) || q->conn->IsStopped()) continue;
    const Moment now = nowAt(*q);
    PeerView v;
    v.peer = q;
    v.placed = s.stage == Stage::Placed;
    v.shown = s.shown;
    v.choked = q->conn->IsChoked();
    // Read on every tick and turnover, so it is late by a turnover at most.
    if (lacksAnyOf(*q)) {
      s.uselessSince.reset();
    } else {
      if (!s.uselessSince) s.uselessSince = now;
      v.uselessFor = now.At - s.uselessSince->At;
    }
    v.outstanding = asks_.Outstanding(q->id);
    // From the later of `from` and its last block.
    const auto since = [&](const Moment& from) {
      return IntakeClock::Between(s.lastBlock && s.lastBlock->At > from.At ? *s.lastBlock : from, now);
    };
    if (s.wantingSince) {
      v.idleFor = since(*s.wantingSince);
      // A block still coming in over a slow link is no idleness: idle only
      // since its last bytes.
      if (const auto partial = q->conn->PartialBlockAt()) {
        v.idleFor = std::min(*v.idleFor, std::max(Clock::duration::zero(), now.At - *partial));
      }
      // Spared as a slow source, not as one that refuses.
      v.onlySource = !rejectsLately(s, now) && std::any_of(s.pieces.begin(), s.pieces.end(), [&](int64_t piece) {
        return std::none_of(peers_.begin(), peers_.end(), [&](const auto& o) {
          return o != q && holdsOrWaits(state(*o)) && !o->conn->IsStopped() && has(*o, piece);
        });
      });
    }
    // Judged by what it may carry: a waiting peer, once placed, may grow.
    v.rate = s.rate.Get(now.Intake(), v.placed ? limit(*q) : mostFor(*q), pieces::kBlockSize,
                        q->conn->HandshakeRoundTrip);
    out.push_back(std::move(v));
  }
  return out;
}

bool Scheduler::MarkLeaving(PeerRecord& p, Leave why) {
  State& s = state(p);
  if (!holdsOrWaits(s)) return false;
  s.stage = Stage::Leaving;
  s.leave = why;
  withdraw(p);
  fillAll();
  return true;
}

std::size_t Scheduler::Holding() {
  std::size_t n = 0;
  for (const auto& q : peers_) {
    if (state(*q).stage == Stage::Placed && !q->conn->IsStopped()) ++n;
  }
  return n;
}

std::vector<std::shared_ptr<PeerRecord>> Scheduler::Peers() {
  return peers_;
}

void Scheduler::AnnounceHave(int64_t piece) {
  for (const auto& p : peers_) p->conn->SendHave(piece);
}

bool Scheduler::HasPiecesToHandOut() const { return manager_.HasAvailablePieces(); }


std::optional<std::string> Scheduler::OwnerOf(int64_t piece) {
  PeerRecord* owner = ownerOf(piece);
  if (owner == nullptr) return std::nullopt;
  return owner->name;
}

PeerRecord* Scheduler::ownerOf(int64_t piece) {
  for (const auto& q : peers_) {
    const auto& pieces = state(*q).pieces;
    if (std::find(pieces.begin(), pieces.end(), piece) != pieces.end()) return q.get();
  }
  return nullptr;
}

bool Scheduler::canWork(PeerRecord& p) {
  const State& s = state(p);
  // A choking peer under the fast extension may still be asked for the
  // pieces it allows (mayAsk).
  const bool askable = p.conn->CanRequest() || (!p.conn->IsStopped() && remote_.fast(*p.conn));
  return !stopped_ && s.stage == Stage::Placed && room(p) > 0 && askable;
}

int Scheduler::mostFor(const PeerRecord& p) const {
  if (!options_.Adaptive) return options_.MaxRequestsPerPeer;
  // Never more than it says it queues: a peer drops the excess.
  return std::max(1, std::min(kMostRequests, remote_.requestLimit(*p.conn)));
}

int Scheduler::limit(const PeerRecord& p) const {
  if (!options_.Adaptive) return options_.MaxRequestsPerPeer;
  return std::min(mostFor(p), std::max(state(p).ceiling, options_.MaxRequestsPerPeer));
}

int Scheduler::room(PeerRecord& p) { return limit(p) - asks_.Outstanding(p.id); }

void Scheduler::adapt(PeerRecord& p, Clock::time_point at, std::optional<Clock::duration> latency, bool full) {
  State& s = state(p);
  if (latency) {
    s.minLatency = std::min(s.minLatency.value_or(*latency), *latency);
    s.windowLeast = std::min(s.windowLeast.value_or(*latency), *latency);
  }
  // What it delivers, counted over spans of at least its round trip: the
  // count of blocks that arrive, not the requests we have out, so that a
  // queue standing at the peer does not read as a faster peer. Every block
  // counts, one whose round trip a wait on our disk hid too: the span is
  // intake time, and it was delivered in it.
  if (!s.windowStart) s.windowStart = at;
  ++s.windowBlocks;
  if (!s.minLatency) return;  // nothing yet to size it by
  const Clock::duration span = at - *s.windowStart;
  if (span >= std::max<Clock::duration>(*s.minLatency, kRateSpan)) {
    const double perSecond = s.windowBlocks / std::chrono::duration<double>(span).count();
    s.blocksPerSecond = s.blocksPerSecond > 0 ? (s.blocksPerSecond + perSecond) / 2 : perSecond;
    // Even the quickest block of the span waited in a queue: what we ask
    // beyond this is only queued at the peer or on its link. A span with no
    // round trip known says nothing of a queue.
    const bool queued = s.windowLeast &&
                        *s.windowLeast > *s.minLatency + std::max<Clock::duration>(*s.minLatency / 4, kRampSlack);
    s.windowStart = at;
    s.windowBlocks = 0;
    s.windowLeast.reset();
    if (s.ramping && !queued && perSecond >= kRampGain * s.rampBest) {
      s.rampBest = perSecond;
    } else if (s.ramping) {
      // More requests no longer bring more: its link is full. The average
      // lags a rate that doubled each span, so the best one sizes it.
      s.ramping = false;
      s.blocksPerSecond = std::max({s.blocksPerSecond, s.rampBest, perSecond});
    }
  }
  // Only a full queue tells what the peer carries: one we left short had
  // nothing more to ask of it.
  if (!options_.Adaptive || !full) return;
  const int n = limit(p);
  if (s.ramping) {
    // A slow start: one more per block, the ceiling doubles in a round
    // trip. Its rate is then bound by what we ask, and the target read off
    // it, a span behind, would hold the ceiling back.
    s.ceiling = std::min(mostFor(p), n + 1);
    return;
  }
  // It is to be asked for what it delivers over its round trip and the
  // margin: one more per block while that is more than it has out, one
  // less while it is fewer, down to it and no further.
  const double target = s.blocksPerSecond > 0 ? s.blocksPerSecond *
                                                    std::chrono::duration<double>(*s.minLatency + kQueueMargin).count()
                                              : n + 1;
  int next = n;
  if (target >= n + 1) {
    next = n + 1;
  } else if (target <= n - 1) {
    next = n - 1;
  }
  s.ceiling = std::min(mostFor(p), std::max(next, options_.MaxRequestsPerPeer));
}

void Scheduler::rejected(PeerRecord& p, const peer::RequestItem& r) {
  State& s = state(p);
  if (s.stage == Stage::Gone) return;
  // Not on record (withdrawn, timed out, answered): nothing waits on it.
  const std::optional<Request> asked = asks_.Take(p.id, r.PieceIndex, r.Begin);
  if (!asked) return;
  const Moment now = nowAt(p);
  std::erase_if(s.rejected, [&](const auto& e) { return IntakeClock::Between(e.second, now) > kRejectedFor; });
  if (s.rejected.size() >= static_cast<std::size_t>(2 * kMostRequests)) {
    s.rejected.erase(std::min_element(s.rejected.begin(), s.rejected.end(), [](const auto& a, const auto& b) {
      return a.second.Intake() < b.second.Intake();
    }));
  }
  s.rejected[{asked->piece, asked->begin}] = now;
  s.ramping = false;  // it queues no more than this
  dropped(p);
  // Its block goes to another peer now, unless one is asked for it already
  // (endgame) or the piece is to come from its own peer alone.
  const int64_t b = asked->begin / pieces::kBlockSize;
  std::vector<uint64_t>& mask = unasked_;
  mask.assign(static_cast<std::size_t>(b / 64 + 1), 0);
  mask.back() = uint64_t{1} << (b % 64);
  asks_.ClearAsked(asked->piece, mask);
  if (mask.back() != 0 && !solo_.contains(asked->piece)) {
    const pieces::Block block{asked->begin, asked->length, {}};
    const auto wall = options_.Now();
    for (const auto& q : peers_) {
      if (q.get() == &p || !canWork(*q) || !mayAsk(*q, asked->piece) || !has(*q, asked->piece) ||
          refuses(*q, asked->piece, wall)) {
        continue;
      }
      if (ask(*q, asked->piece, block, false)) break;
    }
  }
  fillAll();
}

bool Scheduler::rejectsLately(const State& s, const Moment& now) {
  return std::any_of(s.rejected.begin(), s.rejected.end(),
                     [&](const auto& e) { return IntakeClock::Between(e.second, now) <= 2 * kRejectedFor; });
}

bool Scheduler::rejectedLately(const PeerRecord& p, int64_t piece, int64_t begin, const Moment& now) const {
  const auto& rejected = state(p).rejected;
  if (rejected.empty()) return false;
  const auto it = rejected.find({piece, begin});
  return it != rejected.end() && IntakeClock::Between(it->second, now) <= kRejectedFor;
}

bool Scheduler::mayAsk(const PeerRecord& p, int64_t piece) const {
  return !p.conn->IsChoked() || (remote_.fast(*p.conn) && remote_.allowedFast(*p.conn, piece));
}

PeerRecord* Scheduler::peerOf(pieces::SenderId id) {
  for (const auto& q : peers_) {
    if (q->id == id) return q.get();
  }
  return nullptr;
}

void Scheduler::fill(PeerRecord& p) {
  if (!canWork(p)) return;
  State& s = state(p);
  const auto now = options_.Now();
  // Its own pieces first: blocks whose requests were dropped or withdrawn.
  for (std::size_t i = 0; i < s.pieces.size() && room(p) > 0; ++i) {
    if (mayAsk(p, s.pieces[i]) && !askUnasked(p, s.pieces[i], false)) return;
  }
  // Then a new piece as soon as nothing of its own is left to ask for: a
  // slot left empty until the piece completes costs a round trip per piece.
  for (int n = 0; n < kMaxNewPiecesPerFill && room(p) > 0; ++n) {
    const std::optional<int64_t> piece = choose(p);
    if (!piece || leftToFaster(p, *piece)) break;
    assign(p, *piece);
    const int before = asks_.Outstanding(p.id);
    if (!askUnasked(p, *piece, true)) {
      // Its connection takes no more requests: a piece it was not asked for
      // goes back to the others now, not when the peer leaves.
      if (asks_.Outstanding(p.id) == before) release(p, *piece);
      return;
    }
  }
  if (room(p) == 0) return;
  // No piece of its own left to take: the blocks of other peers' pieces
  // that nobody is asked for.
  // Asking changes no peer's pieces, so their lists are walked in place.
  for (const auto& q : peers_) {
    if (q.get() == &p) continue;
    const std::vector<int64_t>& theirs = state(*q).pieces;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      if (room(p) == 0) return;
      if (solo_.contains(theirs[i])) continue;  // its blocks come from its peer alone
      if (has(p, theirs[i]) && mayAsk(p, theirs[i]) && !refuses(p, theirs[i], now) &&
          !askUnasked(p, theirs[i], false)) {
        return;
      }
    }
  }
  askDuplicates(p);
}

void Scheduler::fillAll() {
  for (const auto& q : peers_) fill(*q);
}

bool Scheduler::askUnasked(PeerRecord& p, int64_t piece, bool report) {
  if (room(p) == 0) return true;
  const int64_t length = manager_.CopyMissingMask(piece, unasked_);
  asks_.ClearAsked(piece, unasked_);
  const Moment now = nowAt(p);
  for (std::size_t i = 0; i < unasked_.size(); ++i) {
    for (uint64_t bits = unasked_[i]; bits != 0 && room(p) > 0; bits &= bits - 1) {
      const pieces::Block block = blockAt(length, static_cast<int64_t>(i * 64) + std::countr_zero(bits));
      if (rejectedLately(p, piece, block.Begin, now)) continue;
      if (!ask(p, piece, block, report)) return false;
    }
  }
  return true;
}

void Scheduler::askDuplicates(PeerRecord& p) {
  if (room(p) == 0 || manager_.HasAvailablePieces()) return;
  const auto now = options_.Now();
  // Endgame only once every missing block is asked for somewhere; until
  // then a free slot asks for one nobody is asked for.
  duplicates_.clear();
  for (const auto& q : peers_) {
    for (int64_t piece : state(*q).pieces) {
      if (solo_.contains(piece)) continue;  // its blocks come from its peer alone
      const bool mine = has(p, piece) && mayAsk(p, piece) && !refuses(p, piece, now);
      const int64_t length = manager_.CopyMissingMask(piece, missing_);
      unasked_.assign(missing_.begin(), missing_.end());
      asks_.ClearAsked(piece, unasked_);
      for (std::size_t i = 0; i < missing_.size(); ++i) {
        if (unasked_[i] != 0) return;
        if (!mine) continue;
        for (uint64_t bits = missing_[i]; bits != 0; bits &= bits - 1) {
          duplicates_.emplace_back(piece, blockAt(length, static_cast<int64_t>(i * 64) + std::countr_zero(bits)));
        }
      }
    }
  }
  const Moment at = nowAt(p);
  for (std::size_t k = 0; k < duplicates_.size() && room(p) > 0; ++k) {
    const auto& [piece, block] = duplicates_[k];
    if (!rejectedLately(p, piece, block.Begin, at)) (void)ask(p, piece, block, false);
  }
}

bool Scheduler::asking(PeerRecord& p, int64_t piece, int64_t begin) {
  return asks_.Find(p.id, piece, begin) != nullptr;
}

bool Scheduler::ask(PeerRecord& p, int64_t piece, const pieces::Block& block, bool report) {
  State& s = state(p);
  if (asking(p, piece, block.Begin)) return false;
  if (auto st = p.conn->RequestPiece(piece, block.Begin, block.Length); !st) {
    if (report) say("Failed to request block: {}\n", st.error());
    return false;
  }
  const bool wasIdle = asks_.Outstanding(p.id) == 0;
  const Moment now = nowAt(p);
  asks_.Add(p.id, piece, block.Begin, block.Length, now);
  s.cancelled.erase({piece, block.Begin});  // asked again: its answer is wanted
  if (wasIdle) {
    // A request after idling, or an unchoke's first: busy from now on.
    s.rate.SetBusy(true, now.Intake());
    updateWanting(p, now);
  }
  return true;
}

void Scheduler::dropped(PeerRecord& p) {
  if (asks_.Outstanding(p.id) > 0) return;
  State& s = state(p);
  const Moment now = nowAt(p);
  s.rate.SetBusy(false, now.Intake());
  updateWanting(p, now);
}

std::optional<int64_t> Scheduler::choose(PeerRecord& p) {
  const State& s = state(p);
  p.conn->CopyBitfield(bitfield_);
  std::vector<uint8_t>& bitfield = bitfield_;
  if (bitfield.empty()) return std::nullopt;
  // A refused piece is a preference, not a ban: it is held back only while
  // another peer can deliver it.
  const auto now = options_.Now();
  for (const auto& [piece, until] : s.refused) {
    const auto byte = static_cast<std::size_t>(piece / 8);
    if (until > now && byte < bitfield.size() && othersHave(p, piece, now)) {
      bitfield[byte] &= static_cast<uint8_t>(~(0x80u >> (piece % 8)));
    }
  }
  // Choking us (fast extension): only the pieces it allows meanwhile.
  if (p.conn->IsChoked()) {
    for (std::size_t byte = 0; byte < bitfield.size(); ++byte) {
      for (int bit = 0; bit < 8 && bitfield[byte] != 0; ++bit) {
        const auto piece = static_cast<int64_t>(byte * 8) + bit;
        if (!mayAsk(p, piece)) bitfield[byte] &= static_cast<uint8_t>(~(0x80u >> bit));
      }
    }
  }
  return selector_.SelectPiece(manager_, bitfield, manager_.GetDownloaded() == 0);
}

void Scheduler::assign(PeerRecord& p, int64_t piece) {
  state(p).pieces.push_back(piece);
  manager_.MarkPieceAsPending(piece);
  say("INFO: Requesting piece {} from peer {}\n", piece, p.name);
}

void Scheduler::release(PeerRecord& p, int64_t piece) {
  State& s = state(p);
  std::erase(s.pieces, piece);
  const bool solo = solo_.contains(piece);
  // It is to come whole from its next peer: this one's requests for it go
  // now, and so do the blocks it stored.
  if (solo) cancelAsks(p, piece);
  manager_.ReleasePiece(piece, !solo);
}

void Scheduler::cancelAsks(PeerRecord& p, int64_t piece) {
  asks_.TakeAllOfPiece(piece, [&](const Request& r) { return r.peer == p.id; }, taken_);
  for (const Request& r : taken_) {
    rememberCancelled(p, piece, r.begin, false);
    p.conn->CancelRequest(piece, r.begin, r.length);
  }
  if (!taken_.empty()) dropped(p);
}

void Scheduler::withdraw(PeerRecord& p, bool choked) {
  State& s = state(p);
  asks_.TakeAllOfPeer(p.id, [](const Request&) { return true; }, taken_);
  if (!choked) {
    for (const Request& r : taken_) rememberCancelled(p, r.piece, r.begin, false);
  }
  if (!taken_.empty()) dropped(p);
  const std::vector<int64_t> pieces = s.pieces;
  for (int64_t piece : pieces) release(p, piece);
  // Expired refusals go with the work they were about.
  const auto now = options_.Now();
  std::erase_if(s.refused, [&](const auto& r) { return r.second <= now; });
}

void Scheduler::rememberCancelled(PeerRecord& p, int64_t piece, int64_t begin, bool late) {
  auto& cancelled = state(p).cancelled;
  cancelled[{piece, begin}] = {late, nowAt(p)};
  // A peer that reads our cancels sends at most the answers it had queued
  // before them: twice its requests is room enough, and keeps the map small
  // for one that never answers them.
  if (cancelled.size() > static_cast<std::size_t>(2 * limit(p))) {
    cancelled.erase(std::min_element(cancelled.begin(), cancelled.end(), [](const auto& a, const auto& b) {
      return a.second.at.Intake() < b.second.at.Intake();
    }));
  }
}

void Scheduler::updateWanting(PeerRecord& p, const Moment& now) {
  State& s = state(p);
  // A reject is no block: a peer that rejects what it is asked is still
  // wanted between the asks, so its idleness counts and it cannot hold a
  // run for ever, asked again and again.
  const bool wanting = asks_.Outstanding(p.id) > 0 || p.conn->IsChoked() || rejectsLately(s, now);
  if (wanting && !s.wantingSince) s.wantingSince = now;
  if (!wanting) s.wantingSince.reset();
}

bool Scheduler::lacksAnyOf(PeerRecord& p) {
  p.conn->CopyBitfield(bitfield_);
  return manager_.LacksAnyOf(bitfield_);
}

bool Scheduler::has(const PeerRecord& p, int64_t piece) const { return p.conn->HasPiece(piece); }

bool Scheduler::refuses(const PeerRecord& p, int64_t piece, Clock::time_point now) const {
  const auto& refused = state(p).refused;
  auto it = refused.find(piece);
  return it != refused.end() && it->second > now;
}

bool Scheduler::othersHave(const PeerRecord& p, int64_t piece, Clock::time_point now) const {
  for (const auto& q : peers_) {
    if (q.get() == &p) continue;
    const State& qs = state(*q);
    if (qs.stage != Stage::Placed || !q->conn->CanRequest()) continue;
    if (has(*q, piece) && !refuses(*q, piece, now)) return true;
  }
  return false;
}

void Scheduler::takeBackAsks(int64_t index, int64_t begin, bool completed) {
  // Once the piece is complete, so is every request for any of its blocks.
  asks_.TakeAllOfPiece(index, [&](const Request& r) { return completed || r.begin == begin; }, taken_);
  others_.clear();
  for (const Request& r : taken_) {
    PeerRecord* q = peerOf(r.peer);
    if (q == nullptr) continue;
    rememberCancelled(*q, index, r.begin, false);
    q->conn->CancelRequest(index, r.begin, r.length);
    if (std::find(others_.begin(), others_.end(), q) == others_.end()) others_.push_back(q);
  }
  for (PeerRecord* q : others_) dropped(*q);
  // The piece is the storage tasks' now, with its senders.
  if (completed) {
    if (PeerRecord* owner = ownerOf(index)) std::erase(state(*owner).pieces, index);
  }
}

int64_t Scheduler::PieceForSeed(const std::function<bool(int64_t)>& held) {
  int64_t best = -1;
  int most = 0;
  for (const auto& q : peers_) {
    for (int64_t piece : state(*q).pieces) {
      if (solo_.contains(piece) || held(piece)) continue;
      manager_.CopyMissingMask(piece, missing_);
      int missing = 0;
      for (uint64_t word : missing_) missing += std::popcount(word);
      if (missing > most) {
        most = missing;
        best = piece;
      }
    }
  }
  return best;
}

bool Scheduler::SeedMayShare(int64_t piece) const { return !solo_.contains(piece); }

void Scheduler::OnSeedStored(int64_t piece, int64_t begin, bool completed) {
  takeBackAsks(piece, begin, completed);
  for (PeerRecord* q : others_) fill(*q);
}

bool Scheduler::leftToFaster(PeerRecord& p, int64_t piece) {
  if (!options_.Adaptive) return false;
  const double mine = state(p).blocksPerSecond;
  if (mine <= 0) return false;  // not measured yet
  double all = 0;
  bool faster = false;
  for (const auto& q : peers_) {
    const double theirs = state(*q).blocksPerSecond;
    all += theirs;
    // One that works for us now, full or not, and has the piece.
    faster = faster || (q.get() != &p && theirs >= kFasterBy * mine && state(*q).stage == Stage::Placed &&
                        q->conn->CanRequest() && has(*q, piece));
  }
  if (!faster) return false;
  // Its piece would come after every block left has come at the swarm's
  // rate: near the end a slow peer's new piece is the last to arrive.
  const int64_t length = manager_.CopyMissingMask(piece, missing_);
  const double blocks = static_cast<double>((length + pieces::kBlockSize - 1) / pieces::kBlockSize);
  const double left = static_cast<double>(manager_.GetBytesLeft()) / pieces::kBlockSize;
  return blocks / mine > left / all;
}

}  // namespace torrent
