#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "internal/pieces/manager.hpp"

namespace pieces {

// Chooses the next piece for a peer: random before the first verified piece,
// rarest-first (by the fixed index rule) afterwards. Changes nothing; the
// caller marks the chosen piece pending. Used by one task only.
class PieceSelector {
 public:
  explicit PieceSelector(uint64_t seed) : rng_(seed) {}

  // bitfield empty = absent.
  std::optional<int64_t> SelectPiece(const Manager& manager, const std::vector<uint8_t>& bitfield,
                                     bool isFirstPiece);

 private:
  std::optional<int64_t> selectRandomPiece(const Manager& manager, const std::vector<uint8_t>& bitfield);
  std::optional<int64_t> selectRarestFirst(const Manager& manager, const std::vector<uint8_t>& bitfield);
  int64_t draw(int64_t n);  // uniform in [0, n)
  // The candidate piece set as words (see Manager::GetAvailableSet); picks
  // uniformly among those of the given index classes.
  std::optional<int64_t> pick(const std::vector<uint64_t>& candidates, bool rarest);

  std::mt19937_64 rng_;
  std::vector<uint64_t> candidates_;  // scratch: a choice allocates nothing once it has grown
};

// Seeded with the current time in nanoseconds since the Unix epoch.
PieceSelector NewPieceSelector();

}  // namespace pieces
