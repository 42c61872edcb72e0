/*
 * Feeds arbitrary bytes to the parser: a rejection is a normal outcome, while an accepted torrent
 * outside the checked bounds traps.
 */
#include <cstddef>
#include <cstdint>

#include "internal/torrent/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = torrent::ParseTorrent({data, size});
  if (t) {
    // Every accepted torrent must be usable downstream.
    const auto& info = *t->Info;
    if (info.GetTotalLength() < 0 || info.PieceLength <= 0 || info.PieceLength > torrent::kMaxPieceLength ||
        info.Pieces.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
