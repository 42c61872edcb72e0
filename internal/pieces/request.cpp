/*
 * Keeps two maps in step under one lock: the outstanding requests, keyed by piece, begin and peer,
 * and the number of them each peer holds. Adding a record raises its peer's count, and every path
 * that withdraws records lowers or drops that count before the lock is released. Queries take the
 * lock shared, changes take it exclusively. Because keys sort by block first, lookups by block or
 * piece walk a short range, while those by peer scan every record.
 */
#include "internal/pieces/request.hpp"

#include <limits>
#include <mutex>

namespace pieces {

RequestManager::RequestManager(int maxRequestsPerPeer, NowFunc now)
    : now_(std::move(now)), maxRequests_(maxRequestsPerPeer) {}

std::unique_ptr<RequestManager> NewRequestManager(int maxRequestsPerPeer) {
  return std::make_unique<RequestManager>(maxRequestsPerPeer);
}

// A peer without an entry has nothing outstanding. The answer can be outdated once the lock is
// released, so AddRequest checks the limit again under its own lock.
bool RequestManager::CanRequestFromPeer(const common::Bytes20& peerID) const {
  std::shared_lock lock(mu_);
  auto it = peerRequests_.find(peerID);
  return it == peerRequests_.end() || it->second < maxRequests_;
}

common::Status RequestManager::AddRequest(const common::Bytes20& peerID, int64_t pieceIndex,
                                          int64_t begin, int64_t length) {
  // The time source is called before the lock is taken, so it does not run while other threads
  // wait.
  const auto now = now_();
  std::unique_lock lock(mu_);
  auto count = peerRequests_.find(peerID);
  // Checked before the record is looked up, so at the limit a repeat of a recorded block is
  // refused as well and keeps its old time.
  if (count != peerRequests_.end() && count->second >= maxRequests_) {
    return common::Errorf("peer has too many active requests");
  }
  Request req{pieceIndex, begin, length, now, peerID};
  auto [it, inserted] = activeRequests_.insert_or_assign(Key{pieceIndex, begin, peerID}, req);
  // A repeated request replaces its record and takes no second slot: the
  // count must match the records, or the peer's budget leaks away.
  if (inserted) ++peerRequests_[peerID];
  return common::Ok();
}

bool RequestManager::RemoveRequest(const common::Bytes20& peerID, int64_t pieceIndex, int64_t begin) {
  std::unique_lock lock(mu_);
  // Nothing erased means nothing to give back: returning here keeps a late or repeated removal
  // from lowering the count for another block.
  if (activeRequests_.erase(Key{pieceIndex, begin, peerID}) == 0) return false;
  auto count = peerRequests_.find(peerID);
  // The entry goes when its count reaches zero, so the map holds only peers that owe something.
  if (count != peerRequests_.end() && --count->second <= 0) peerRequests_.erase(count);
  return true;
}

std::vector<Request> RequestManager::GetTimeoutRequests(std::chrono::nanoseconds timeout) const {
  return GetTimeoutRequests(timeout, now_());
}

std::vector<Request> RequestManager::GetTimeoutRequests(std::chrono::nanoseconds timeout,
                                                        Clock::time_point now) const {
  std::shared_lock lock(mu_);
  std::vector<Request> out;
  for (const auto& [key, req] : activeRequests_) {
    // Strictly older: with a 30s timeout, a request made exactly 30s ago is not reported yet.
    if (now - req.Requested > timeout) out.push_back(req);
  }
  return out;
}

// The peer is the last part of the key, so its records are scattered and the whole map is scanned.
// Both maps change under one lock, so no reader sees a count without its records.
void RequestManager::ClearPeerRequests(const common::Bytes20& peerID) {
  std::unique_lock lock(mu_);
  std::erase_if(activeRequests_, [&](const auto& entry) { return entry.second.PeerID == peerID; });
  peerRequests_.erase(peerID);
}

bool RequestManager::IsBlockOutstanding(int64_t pieceIndex, int64_t begin) const {
  std::shared_lock lock(mu_);
  // Finds the first key at or after this block. If the block has no record, that is a later
  // block's or the end, hence the comparisons.
  auto it = activeRequests_.lower_bound(Key{pieceIndex, begin, common::Bytes20{}});
  return it != activeRequests_.end() && std::get<0>(it->first) == pieceIndex &&
         std::get<1>(it->first) == begin;
}

bool RequestManager::IsRequestedFrom(const common::Bytes20& peerID, int64_t pieceIndex,
                                     int64_t begin) const {
  std::shared_lock lock(mu_);
  return activeRequests_.contains(Key{pieceIndex, begin, peerID});
}

std::optional<RequestManager::Clock::time_point> RequestManager::RequestedAt(const common::Bytes20& peerID,
                                                                             int64_t pieceIndex,
                                                                             int64_t begin) const {
  std::shared_lock lock(mu_);
  auto it = activeRequests_.find(Key{pieceIndex, begin, peerID});
  if (it == activeRequests_.end()) return std::nullopt;
  return it->second.Requested;
}

std::optional<RequestManager::Clock::time_point> RequestManager::OldestRequest(
    const common::Bytes20& peerID) const {
  std::shared_lock lock(mu_);
  // Spares a peer with no requests the scan of all records.
  if (!peerRequests_.contains(peerID)) return std::nullopt;
  std::optional<Clock::time_point> oldest;
  for (const auto& [key, req] : activeRequests_) {
    if (req.PeerID == peerID && (!oldest || req.Requested < *oldest)) oldest = req.Requested;
  }
  return oldest;
}

std::vector<Request> RequestManager::TakePeerRequests(const common::Bytes20& peerID) {
  std::unique_lock lock(mu_);
  std::vector<Request> out;
  for (auto it = activeRequests_.begin(); it != activeRequests_.end();) {
    if (it->second.PeerID == peerID) {
      // Copied out before the erase destroys the record; erase then returns the next position, so
      // the walk goes on.
      out.push_back(it->second);
      it = activeRequests_.erase(it);
    } else {
      ++it;
    }
  }
  peerRequests_.erase(peerID);
  return out;
}

std::vector<Request> RequestManager::TakeBlockRequests(int64_t pieceIndex, int64_t begin) {
  std::unique_lock lock(mu_);
  std::vector<Request> out;
  for (auto it = activeRequests_.lower_bound(Key{pieceIndex, begin, common::Bytes20{}});
       it != activeRequests_.end() && std::get<0>(it->first) == pieceIndex &&
       std::get<1>(it->first) == begin;) {
    out.push_back(it->second);
    // The count is looked up through the record, so this must come before the erase. Each record
    // here belongs to a different peer, so each takes one off its own peer's count.
    auto count = peerRequests_.find(it->second.PeerID);
    if (count != peerRequests_.end() && --count->second <= 0) peerRequests_.erase(count);
    it = activeRequests_.erase(it);
  }
  return out;
}

void RequestManager::RemovePieceRequests(const common::Bytes20& peerID, int64_t pieceIndex) {
  std::unique_lock lock(mu_);
  int removed = 0;
  // The lowest possible begin places the search at the piece's first record, and the walk ends at
  // the next piece.
  for (auto it = activeRequests_.lower_bound(Key{pieceIndex, std::numeric_limits<int64_t>::min(), common::Bytes20{}});
       it != activeRequests_.end() && std::get<0>(it->first) == pieceIndex;) {
    if (std::get<2>(it->first) == peerID) {
      it = activeRequests_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed == 0) return;
  auto count = peerRequests_.find(peerID);
  // Takes off all removed records at once: a peer with 3 requests, 2 of them in this piece, is
  // left with 1.
  if (count != peerRequests_.end() && (count->second -= removed) <= 0) peerRequests_.erase(count);
}

int RequestManager::GetPeerRequestCount(const common::Bytes20& peerID) const {
  std::shared_lock lock(mu_);
  auto it = peerRequests_.find(peerID);
  return it == peerRequests_.end() ? 0 : it->second;
}

}  // namespace pieces
