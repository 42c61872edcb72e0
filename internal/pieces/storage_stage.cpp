#include "internal/pieces/storage_stage.hpp"

#include <utility>

namespace pieces {

StorageStage::StorageStage(Manager& manager, int tasks, std::size_t maxWaiting, OnFinished onFinished,
                           OnRoom onRoom)
    : manager_(manager), onFinished_(std::move(onFinished)), onRoom_(std::move(onRoom)), queue_(maxWaiting == 0 ? 1 : maxWaiting) {
  for (int i = 0; i < tasks; ++i) tasks_.emplace_back([this](std::stop_token stop) { run(stop); });
}

StorageStage::~StorageStage() { Stop(); }  // the tasks are joined as tasks_ goes

common::OfferStatus StorageStage::TrySubmit(CompletedPiece& piece) {
  ++inFlight_;
  const common::OfferStatus status = queue_.TryOfferKeeping(piece);
  if (status != common::OfferStatus::Taken) --inFlight_;
  return status;
}

void StorageStage::Stop() {
  for (auto& t : tasks_) t.request_stop();
  queue_.Close();
}

void StorageStage::run(std::stop_token stop) {
  CompletedPiece piece;
  while (queue_.Receive(piece, stop) == common::RecvStatus::Item) {
    if (stop.stop_requested()) {  // taken after Stop: dropped, as Stop promises
      piece = {};
      --inFlight_;
      break;
    }
    if (onRoom_) onRoom_();
    const common::Result<bool> result = manager_.FinishPiece(piece);
    if (onFinished_) onFinished_(piece, result);
    piece = {};
    --inFlight_;
  }
}

}  // namespace pieces
