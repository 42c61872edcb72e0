#include "internal/torrent/scheduler.hpp"

#include <algorithm>

#include "internal/common/console.hpp"

namespace torrent {

namespace {

// New pieces one call of fill may hand a peer: each brings at least one
// request, so the request limit ends the loop first; this only bounds it.
constexpr int kMaxNewPiecesPerFill = 8;

}  // namespace

Scheduler::Scheduler(pieces::Manager& manager, pieces::RequestManager& requests, Options options)
    : manager_(manager), requests_(requests), options_(options), selector_(pieces::NewPieceSelector()) {}

void Scheduler::AddPeer(std::shared_ptr<PeerEntry> entry) {
  common::WriterLock peers(peersMu_);
  {
    common::MutexLock lock(mu_);
    work_[entry.get()] = PeerWork{};
  }
  peers_[entry->key] = std::move(entry);
}

void Scheduler::RemovePeer(const PeerEntry& entry) {
  {
    common::WriterLock peers(peersMu_);
    if (peers_.erase(entry.key) == 0) return;
    requests_.ClearPeerRequests(entry.key);
  }
  releasePieces(entry);
  {
    common::MutexLock lock(mu_);
    work_.erase(&entry);
  }
  // Its pieces go to the others now, not at the next tick.
  common::ReaderLock peers(peersMu_);
  fillAll();
}

void Scheduler::OnAvailabilityChanged(PeerEntry& entry) {
  sendInterestIfUseful(entry);
  const bool choked = entry.conn->IsChoked();
  common::ReaderLock peers(peersMu_);
  if (!peers_.contains(entry.key)) return;
  bool wasChoked;
  {
    common::MutexLock lock(mu_);
    auto w = work_.find(&entry);
    if (w == work_.end()) return;
    wasChoked = std::exchange(w->second.choked, choked);
  }
  if (!choked) {
    // An unchoke, or a piece announced: its free slots get work now.
    fill(entry);
    return;
  }
  if (wasChoked) return;
  withdraw(entry);
  fillAll();
}

void Scheduler::withdraw(const PeerEntry& entry) {
  // An answer that comes anyway is dropped quietly.
  const std::vector<pieces::Request> withdrawn = requests_.TakePeerRequests(entry.key);
  {
    common::MutexLock lock(mu_);
    auto w = work_.find(&entry);
    if (w != work_.end()) {
      for (const pieces::Request& r : withdrawn) w->second.cancelled.insert({r.PieceIndex, r.Begin});
    }
  }
  releasePieces(entry);
}

Scheduler::Taken Scheduler::TakeBlock(const std::shared_ptr<PeerEntry>& peer, peer::PieceData& block) {
  PeerEntry& entry = *peer;
  Taken out;
  const std::optional<Clock::time_point> requestedAt =
      requests_.RequestedAt(entry.key, block.PieceIndex, block.Begin);
  if (!requestedAt) {
    bool warn = false;
    {
      common::MutexLock lock(mu_);
      auto w = work_.find(&entry);
      // The answer to a request we cancelled or withdrew is dropped quietly.
      if (w != work_.end() && w->second.cancelled.erase({block.PieceIndex, block.Begin}) == 0 &&
          !w->second.warnedUnrequested) {
        w->second.warnedUnrequested = warn = true;
      }
    }
    if (warn) {
      common::Print("Peer {} sent a block we did not request (piece {}, begin {}); dropping unrequested blocks\n",
                    entry.name, block.PieceIndex, block.Begin);
    }
    block.Data = {};
    return out;
  }
  const auto bytes = static_cast<int64_t>(block.Data.size());
  auto stored = manager_.StoreBlock(block.PieceIndex, block.Begin, block.Data.span());
  block.Data = {};  // the frame's buffer goes now, not with the next block
  // Withdrawn only once stored: until then the block is outstanding, so no
  // other task asks for it again meanwhile.
  requests_.RemoveRequest(entry.key, block.PieceIndex, block.Begin);
  if (!stored) {
    if (manager_.GetStorageError()) {
      out.endIntake = true;  // the run is ending already
      return out;
    }
    common::Print("Error handling piece data from peer {}: {}\n", entry.name, stored.error());
    return out;
  }
  const auto now = Clock::now();
  entry.rate.OnBlock(bytes, now - *requestedAt, now);
  {
    // Before the piece is handed on: its verdict may come back at once, and
    // must find every peer whose blocks it holds and the assignment it
    // completed under.
    common::MutexLock lock(mu_);
    auto& from = contributors_[block.PieceIndex];
    if (std::none_of(from.begin(), from.end(), [&](const auto& w) { return w.lock() == peer; })) {
      from.push_back(peer);
    }
    if (*stored) {
      auto it = assignments_.find(block.PieceIndex);
      verdictFor_[block.PieceIndex] = it == assignments_.end() ? 0 : it->second.serial;
    }
  }
  if (*stored) out.completed = std::move(**stored);
  return out;
}

void Scheduler::AfterBlock(PeerEntry& entry, int64_t pieceIndex, int64_t begin) {
  const std::vector<pieces::Request> others = requests_.TakeBlockRequests(pieceIndex, begin);
  common::ReaderLock peers(peersMu_);
  // The block's other requests (endgame) are cancelled; those peers' slots
  // are free again.
  for (const pieces::Request& r : others) {
    auto it = peers_.find(r.PeerID);
    if (it == peers_.end() || it->second.get() == &entry) continue;
    {
      common::MutexLock lock(mu_);
      if (auto w = work_.find(it->second.get()); w != work_.end()) w->second.cancelled.insert({pieceIndex, begin});
    }
    it->second->conn->CancelRequest(pieceIndex, begin, r.Length);
    fill(*it->second);
  }
  fill(entry);  // after its removal its connection is stopped, and fill gives it nothing
}

std::vector<std::pair<std::shared_ptr<PeerEntry>, int>> Scheduler::OnPieceFinished(int64_t pieceIndex,
                                                                                  bool verified) {
  common::ReaderLock peers(peersMu_);
  std::vector<std::shared_ptr<PeerEntry>> blamed;
  std::vector<std::pair<std::shared_ptr<PeerEntry>, int>> banned;
  {
    common::MutexLock lock(mu_);
    uint64_t serial = 0;
    if (auto v = verdictFor_.find(pieceIndex); v != verdictFor_.end()) {
      serial = v->second;
      verdictFor_.erase(v);
    }
    // Only the assignment the piece completed under ends here: after a failed
    // check the piece may already be another peer's again.
    if (auto it = assignments_.find(pieceIndex); it != assignments_.end() && it->second.serial == serial) {
      assignments_.erase(it);
    }
    std::vector<std::weak_ptr<PeerEntry>> from;
    if (auto it = contributors_.find(pieceIndex); it != contributors_.end()) {
      from.swap(it->second);
      contributors_.erase(it);
    }
    if (verified) return banned;
    // Failed verification: the piece goes to another peer first, if one has
    // it; a peer that alone delivered bad pieces again and again is let go.
    for (const auto& weak : from) {
      auto peer = weak.lock();
      if (!peer || !peers_.contains(peer->key)) continue;
      auto w = work_.find(peer.get());
      if (w == work_.end()) continue;
      PeerWork& work = w->second;
      work.refused[pieceIndex] = Clock::now() + options_.RefuseFor;
      if (from.size() == 1) {
        const int failed = ++work.failedPieces;
        if (failed >= options_.MaxFailedPieces && !work.banned) {
          work.banned = true;
          banned.emplace_back(peer, failed);
          continue;
        }
      }
      blamed.push_back(std::move(peer));
    }
  }
  for (const auto& peer : blamed) fill(*peer);
  return banned;
}

void Scheduler::HandleTimeouts(Clock::duration timeout) {
  const std::vector<pieces::Request> timeouts = requests_.GetTimeoutRequests(timeout);
  for (const pieces::Request& r : timeouts) {
    common::Print("Request timeout: piece {}, begin {}\n", r.PieceIndex, r.Begin);
    requests_.RemoveRequest(r.PeerID, r.PieceIndex, r.Begin);
  }
  if (timeouts.empty()) return;
  common::ReaderLock peers(peersMu_);
  // A piece whose peer stays silent goes to another peer.
  std::vector<int64_t> released;
  {
    common::MutexLock lock(mu_);
    const auto until = Clock::now() + options_.RefuseFor;
    for (const pieces::Request& r : timeouts) {
      auto owner = peers_.find(r.PeerID);
      if (owner == peers_.end()) continue;
      auto w = work_.find(owner->second.get());
      if (w == work_.end()) continue;
      w->second.cancelled.insert({r.PieceIndex, r.Begin});  // a late answer is dropped quietly
      auto it = assignments_.find(r.PieceIndex);
      if (it == assignments_.end() || it->second.owner != owner->second.get()) continue;
      w->second.refused[r.PieceIndex] = until;
      released.push_back(r.PieceIndex);
      assignments_.erase(it);
    }
  }
  for (int64_t index : released) manager_.ReleasePiece(index);
  fillAll();
}

void Scheduler::RequestPass() {
  common::ReaderLock peers(peersMu_);
  for (auto& [key, entry] : peers_) {
    if (!entry->conn->IsConnected()) continue;
    if (entry->conn->IsChoked()) {
      // A choking peer has dropped our requests: its pieces go to others.
      if (!piecesOf(*entry).empty() || requests_.GetPeerRequestCount(entry->key) > 0) withdraw(*entry);
      continue;
    }
    fill(*entry);
  }
}

std::optional<std::string> Scheduler::OwnerOf(int64_t pieceIndex) {
  common::MutexLock lock(mu_);
  auto it = assignments_.find(pieceIndex);
  if (it == assignments_.end()) return std::nullopt;
  return it->second.owner->name;
}

bool Scheduler::canWork(PeerEntry& entry) {
  return !stopped_ && entry.conn->IsConnected() && !entry.conn->IsChoked() &&
         requests_.CanRequestFromPeer(entry.key);
}

void Scheduler::fill(PeerEntry& entry) {
  if (!canWork(entry)) return;
  // Its own pieces first: blocks whose requests were dropped or withdrawn.
  // Pieces finished through other peers' blocks are let go.
  for (int64_t index : piecesOf(entry)) {
    const pieces::PieceState state = manager_.GetPieceState(index);
    if (state == pieces::PieceState::Verifying) continue;  // stays assigned until its verdict
    if (state == pieces::PieceState::Pending) {
      requestBlocks(entry, index, false);
      continue;
    }
    common::MutexLock lock(mu_);
    if (auto it = assignments_.find(index); it != assignments_.end() && it->second.owner == &entry) {
      assignments_.erase(it);
    }
  }
  // Then a new piece as soon as nothing of its own is left to ask for: a
  // slot left empty until the piece completes costs a round trip per piece.
  for (int i = 0; i < kMaxNewPiecesPerFill && requests_.CanRequestFromPeer(entry.key); ++i) {
    if (!assignPiece(entry)) {
      requestExtra(entry);
      return;
    }
  }
}

void Scheduler::fillAll() {
  for (auto& [key, entry] : peers_) fill(*entry);
}

bool Scheduler::othersHave(const PeerEntry& entry, int64_t pieceIndex) {
  const auto now = Clock::now();
  for (const auto& [key, other] : peers_) {
    if (other.get() == &entry) continue;
    if (auto w = work_.find(other.get()); w != work_.end()) {
      if (auto r = w->second.refused.find(pieceIndex); r != w->second.refused.end() && r->second > now) continue;
    }
    if (other->conn->IsConnected() && !other->conn->IsChoked() && other->conn->HasPiece(pieceIndex)) return true;
  }
  return false;
}

bool Scheduler::assignPiece(PeerEntry& entry) {
  std::vector<uint8_t> bitfield = entry.conn->GetBitfield();
  std::optional<int64_t> index;
  {
    common::MutexLock lock(mu_);
    auto w = work_.find(&entry);
    if (w == work_.end()) return false;
    // A refused piece is a preference, not a ban: it is held back only while
    // another connected peer can deliver it.
    const auto now = Clock::now();
    auto& refused = w->second.refused;
    for (auto r = refused.begin(); r != refused.end();) {
      if (r->second <= now) {
        r = refused.erase(r);
        continue;
      }
      const auto byte = static_cast<std::size_t>(r->first / 8);
      if (byte < bitfield.size() && othersHave(entry, r->first)) {
        bitfield[byte] &= static_cast<uint8_t>(~(0x80u >> (r->first % 8)));
      }
      ++r;
    }
    index = selector_.SelectPiece(manager_, bitfield, manager_.GetDownloaded() == 0);
    if (!index) return false;
    manager_.MarkPieceAsPending(*index);
    assignments_[*index] = Assignment{&entry, ++nextSerial_};
  }
  common::Print("INFO: Requesting piece {} from peer {}\n", *index, entry.name);
  requestBlocks(entry, *index, true);
  return true;
}

void Scheduler::requestExtra(PeerEntry& entry) {
  if (manager_.HasAvailablePieces()) return;
  bool allRequested = true;
  std::vector<std::pair<int64_t, pieces::Block>> duplicates;
  const auto now = Clock::now();
  for (int64_t index : manager_.GetPendingPieces()) {
    bool has = entry.conn->HasPiece(index);
    {
      // Not with a piece it delivered bad data for: it would spoil it again.
      common::MutexLock lock(mu_);
      auto w = work_.find(&entry);
      if (w == work_.end()) return;
      if (auto r = w->second.refused.find(index); r != w->second.refused.end() && r->second > now) has = false;
    }
    for (const pieces::Block& block : manager_.GetMissingBlocks(index)) {
      if (requests_.IsRequestedFrom(entry.key, index, block.Begin)) continue;
      if (requests_.IsBlockOutstanding(index, block.Begin)) {
        if (has) duplicates.emplace_back(index, block);
        continue;
      }
      allRequested = false;
      if (has && requests_.CanRequestFromPeer(entry.key)) requestBlock(entry, index, block, false);
    }
  }
  // Endgame: every missing block is asked for somewhere, so a free slot
  // asks for one again rather than wait on a slow or silent peer.
  if (!allRequested) return;
  for (const auto& [index, block] : duplicates) {
    if (!requests_.CanRequestFromPeer(entry.key)) return;
    requestBlock(entry, index, block, false);
  }
}

void Scheduler::requestBlocks(PeerEntry& entry, int64_t pieceIndex, bool reportFailures) {
  for (const pieces::Block& block : manager_.GetMissingBlocks(pieceIndex)) {
    if (!requests_.CanRequestFromPeer(entry.key)) return;
    if (requests_.IsBlockOutstanding(pieceIndex, block.Begin)) continue;
    requestBlock(entry, pieceIndex, block, reportFailures);
  }
}

bool Scheduler::requestBlock(PeerEntry& entry, int64_t pieceIndex, const pieces::Block& block,
                             bool reportFailures) {
  if (!requests_.AddRequest(entry.key, pieceIndex, block.Begin, block.Length)) return false;
  if (auto st = entry.conn->RequestPiece(pieceIndex, block.Begin, block.Length); !st) {
    requests_.RemoveRequest(entry.key, pieceIndex, block.Begin);
    if (reportFailures) common::Print("Failed to request block: {}\n", st.error());
    return false;
  }
  return true;
}

void Scheduler::releasePieces(const PeerEntry& entry) {
  std::vector<int64_t> released;
  {
    common::MutexLock lock(mu_);
    for (auto it = assignments_.begin(); it != assignments_.end();) {
      if (it->second.owner == &entry) {
        released.push_back(it->first);
        it = assignments_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int64_t index : released) manager_.ReleasePiece(index);
}

void Scheduler::sendInterestIfUseful(PeerEntry& entry) {
  {
    common::MutexLock lock(mu_);
    auto w = work_.find(&entry);
    if (w == work_.end() || w->second.interestSent) return;
  }
  if (!manager_.LacksAnyOf(entry.conn->GetBitfield())) return;
  {
    common::MutexLock lock(mu_);
    auto w = work_.find(&entry);
    if (w == work_.end() || w->second.interestSent) return;
    w->second.interestSent = true;
  }
  common::Print("Peer {} is useful, sending interested\n", entry.name);
  (void)entry.conn->SendInterested();  // a failed send ends the connection by itself
}

std::vector<int64_t> Scheduler::piecesOf(const PeerEntry& entry) {
  std::vector<int64_t> out;
  common::MutexLock lock(mu_);
  for (const auto& [index, assignment] : assignments_) {
    if (assignment.owner == &entry) out.push_back(index);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace torrent
