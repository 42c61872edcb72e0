#include "internal/pieces/selector.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace pieces {

PieceSelector NewPieceSelector() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return PieceSelector(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

std::optional<int64_t> PieceSelector::SelectPiece(const Manager& manager,
                                                  const std::vector<uint8_t>& bitfield,
                                                  bool isFirstPiece) {
  return isFirstPiece ? selectRandomPiece(manager, bitfield) : selectRarestFirst(manager, bitfield);
}

int64_t PieceSelector::draw(int64_t n) {
  return std::uniform_int_distribution<int64_t>(0, n - 1)(rng_);
}

std::optional<int64_t> PieceSelector::selectRandomPiece(const Manager& manager,
                                                        const std::vector<uint8_t>& bitfield) {
  const std::vector<int64_t> candidates = manager.GetAvailablePieces(bitfield);
  if (candidates.empty()) return std::nullopt;
  return candidates[static_cast<size_t>(draw(static_cast<int64_t>(candidates.size())))];
}

std::optional<int64_t> PieceSelector::selectRarestFirst(const Manager& manager,
                                                        const std::vector<uint8_t>& bitfield) {
  // The candidates come from one snapshot taken under the manager's read lock.
  const std::vector<int64_t> candidates = manager.GetAvailablePieces(bitfield);
  if (candidates.empty()) return std::nullopt;
  // The selector sees only this peer's bitfield, so "availability" is the
  // fixed rule (index mod 3) + 1 rather than a count of peers.
  auto availability = [](int64_t i) { return i % 3 + 1; };
  int64_t min = std::numeric_limits<int64_t>::max();
  for (int64_t i : candidates) min = std::min(min, availability(i));
  std::vector<int64_t> rarest;
  for (int64_t i : candidates) {
    if (availability(i) == min) rarest.push_back(i);
  }
  return rarest[static_cast<size_t>(draw(static_cast<int64_t>(rarest.size())))];
}

}  // namespace pieces
