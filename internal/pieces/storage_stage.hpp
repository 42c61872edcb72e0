#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/common/channel.hpp"
#include "internal/common/result.hpp"
#include "internal/pieces/manager.hpp"

namespace pieces {

// Hashes, writes and flushes completed pieces on tasks of its own, so that
// storing blocks never waits for another piece's disk work, and several
// pieces are finished (and flushed) at once. Memory stays bounded: at most
// `maxWaiting` pieces wait for a task; beyond that TrySubmit hands the
// piece back, and its intake waits instead of buffering more.
class StorageStage {
 public:
  // Called on a stage task once a piece is finished, with the piece (its
  // senders to blame, its memory to give back to the manager on the loop;
  // it may be moved from) and FinishPiece's result. Must not wait on the
  // stage.
  using OnFinished = std::function<void(CompletedPiece& piece, const common::Result<bool>& result)>;

  // Called on a stage task each time it takes a piece off the queue: room
  // for one more. Must not wait on the stage.
  using OnRoom = std::function<void()>;

  StorageStage(Manager& manager, int tasks, std::size_t maxWaiting, OnFinished onFinished, OnRoom onRoom = {});
  // Stops, then waits for the pieces in progress.
  ~StorageStage();
  StorageStage(const StorageStage&) = delete;
  StorageStage& operator=(const StorageStage&) = delete;

  // Queues a completed piece if there is room now, without waiting: Taken,
  // Full (the caller keeps the piece; OnRoom says when to try again) or
  // Closed (stopped: the piece is dropped).
  common::OfferStatus TrySubmit(CompletedPiece& piece);
  // Pieces not yet taken are dropped; those in progress finish.
  void Stop();
  // Pieces submitted and not yet finished.
  std::size_t InFlight() const { return inFlight_.load(); }

 private:
  void run(std::stop_token stop);

  Manager& manager_;
  const OnFinished onFinished_;
  const OnRoom onRoom_;
  common::Channel<CompletedPiece> queue_;
  std::atomic<std::size_t> inFlight_{0};
  std::vector<std::jthread> tasks_;  // last member: started once the rest exists
};

}  // namespace pieces
