#include "internal/pieces/selector.hpp"

#include <algorithm>
#include <bit>
#include <array>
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
  // A piece released part-way first: its stored blocks are already paid
  // for, and its buffer is held until it is finished.
  if (manager.GetPartialSet(bitfield, candidates_)) {
    if (auto partial = pick(candidates_, false)) return partial;
  }
  return isFirstPiece ? selectRandomPiece(manager, bitfield) : selectRarestFirst(manager, bitfield);
}

int64_t PieceSelector::draw(int64_t n) {
  return std::uniform_int_distribution<int64_t>(0, n - 1)(rng_);
}

namespace {

// Bits of word w whose piece index i (= 64w + j) has i % 3 == c: as 64 is
// 1 modulo 3, the pattern depends on w % 3 only.
uint64_t classMask(size_t w, int c) {
  uint64_t mask = 0;
  for (int j = 0; j < 64; ++j) {
    if ((static_cast<int>(w % 3) + j) % 3 == c) mask |= uint64_t{1} << j;
  }
  return mask;
}

const std::array<std::array<uint64_t, 3>, 3>& classMasks() {  // [c][w % 3]
  static const auto masks = [] {
    std::array<std::array<uint64_t, 3>, 3> m{};
    for (int c = 0; c < 3; ++c) {
      for (size_t r = 0; r < 3; ++r) m[static_cast<size_t>(c)][r] = classMask(r, c);
    }
    return m;
  }();
  return masks;
}

}  // namespace

std::optional<int64_t> PieceSelector::pick(const std::vector<uint64_t>& candidates, bool rarest) {
  // Rarest first: the availability (i % 3) + 1 is lowest for class 0; any
  // class will do for the random choice.
  const auto& masks = classMasks();
  for (int c = 0; c < (rarest ? 3 : 1); ++c) {
    auto bits = [&](size_t w) {
      return rarest ? candidates[w] & masks[static_cast<size_t>(c)][w % 3] : candidates[w];
    };
    int64_t count = 0;
    for (size_t w = 0; w < candidates.size(); ++w) count += std::popcount(bits(w));
    if (count == 0) continue;
    // The k-th candidate in ascending order, as the list form would give.
    int64_t k = draw(count);
    for (size_t w = 0; w < candidates.size(); ++w) {
      uint64_t word = bits(w);
      const int n = std::popcount(word);
      if (k >= n) {
        k -= n;
        continue;
      }
      for (; k > 0; --k) word &= word - 1;
      return static_cast<int64_t>(w * 64) + std::countr_zero(word);
    }
  }
  return std::nullopt;
}

std::optional<int64_t> PieceSelector::selectRandomPiece(const Manager& manager,
                                                        const std::vector<uint8_t>& bitfield) {
  manager.GetAvailableSet(bitfield, candidates_);
  return pick(candidates_, false);
}

std::optional<int64_t> PieceSelector::selectRarestFirst(const Manager& manager,
                                                        const std::vector<uint8_t>& bitfield) {
  // The selector sees only this peer's bitfield, so "availability" is the
  // fixed rule (index mod 3) + 1 rather than a count of peers.
  manager.GetAvailableSet(bitfield, candidates_);
  return pick(candidates_, true);
}

}  // namespace pieces
