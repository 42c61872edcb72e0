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
// `maxWaiting` pieces wait for a task, and Submit waits beyond that, which
// slows block intake down instead of buffering more.
class StorageStage {
 public:
  // Called on a stage task once a piece is finished, with the senders of its
  // blocks (CompletedPiece::Senders) and FinishPiece's result. Must not wait
  // on the stage.
  using OnFinished =
      std::function<void(int64_t index, std::span<const SenderId> senders, const common::Result<bool>& result)>;

  StorageStage(Manager& manager, int tasks, std::size_t maxWaiting, OnFinished onFinished);
  // Stops, then waits for the pieces in progress.
  ~StorageStage();
  StorageStage(const StorageStage&) = delete;
  StorageStage& operator=(const StorageStage&) = delete;

  // Queues a completed piece, waiting while the queue is full. False (the
  // piece dropped) when `stop` is requested or the stage stops first.
  // onWait(true) and onWait(false) bracket a wait for room, if there is one.
  bool Submit(CompletedPiece piece, std::stop_token stop, const std::function<void(bool)>& onWait = {});
  // Pieces not yet taken are dropped; those in progress finish.
  void Stop();
  // Pieces submitted and not yet finished.
  std::size_t InFlight() const { return inFlight_.load(); }

 private:
  void run(std::stop_token stop);

  Manager& manager_;
  const OnFinished onFinished_;
  common::Channel<CompletedPiece> queue_;
  std::atomic<std::size_t> inFlight_{0};
  std::vector<std::jthread> tasks_;  // last member: started once the rest exists
};

}  // namespace pieces
