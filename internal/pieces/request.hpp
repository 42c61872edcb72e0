#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/result.hpp"

namespace pieces {

// One outstanding block request; never modified once recorded.
struct Request {
  int64_t PieceIndex = 0;
  int64_t Begin = 0;
  int64_t Length = 0;
  std::chrono::steady_clock::time_point Requested;
  common::Bytes20 PeerID{};
};

// Outstanding block requests per peer, with a per-peer limit. A peer's count
// is the number of its recorded requests.
class RequestManager {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // now is the time source of the records (injectable for tests).
  explicit RequestManager(int maxRequestsPerPeer, NowFunc now = Clock::now);

  bool CanRequestFromPeer(const common::Bytes20& peerID) const;
  // Fails with "peer has too many active requests" at the limit. A block
  // already recorded for the peer is re-stamped, not counted twice.
  common::Status AddRequest(const common::Bytes20& peerID, int64_t pieceIndex, int64_t begin,
                            int64_t length);
  // True when the record existed (the block had been asked of this peer).
  bool RemoveRequest(const common::Bytes20& peerID, int64_t pieceIndex, int64_t begin);
  // Records strictly older than timeout; they stay recorded.
  std::vector<Request> GetTimeoutRequests(std::chrono::nanoseconds timeout) const;
  std::vector<Request> GetTimeoutRequests(std::chrono::nanoseconds timeout, Clock::time_point now) const;
  void ClearPeerRequests(const common::Bytes20& peerID);
  // Some peer has a recorded request for this block.
  bool IsBlockOutstanding(int64_t pieceIndex, int64_t begin) const;
  // This peer has a recorded request for this block.
  bool IsRequestedFrom(const common::Bytes20& peerID, int64_t pieceIndex, int64_t begin) const;
  // When this block was (last) asked of this peer, if it is outstanding there.
  std::optional<Clock::time_point> RequestedAt(const common::Bytes20& peerID, int64_t pieceIndex,
                                               int64_t begin) const;
  // When the peer's oldest outstanding request was made, if it has any.
  std::optional<Clock::time_point> OldestRequest(const common::Bytes20& peerID) const;
  // Withdraws every record of the peer and returns them.
  std::vector<Request> TakePeerRequests(const common::Bytes20& peerID);
  // Withdraws every peer's record of one block and returns them.
  std::vector<Request> TakeBlockRequests(int64_t pieceIndex, int64_t begin);
  // Withdraws the peer's records for one piece.
  void RemovePieceRequests(const common::Bytes20& peerID, int64_t pieceIndex);
  int GetPeerRequestCount(const common::Bytes20& peerID) const;

 private:
  // Ordered by block first so the records of one block (any peer) are adjacent.
  using Key = std::tuple<int64_t, int64_t, common::Bytes20>;  // piece, begin, peer

  NowFunc now_;
  const int maxRequests_;
  mutable std::shared_mutex mu_;  // guards activeRequests_ and peerRequests_
  std::map<Key, Request> activeRequests_;
  std::map<common::Bytes20, int> peerRequests_;  // = number of the peer's records; no zero entries
};

std::unique_ptr<RequestManager> NewRequestManager(int maxRequestsPerPeer);

}  // namespace pieces
