// Feeds peer-chosen block offsets and sizes into a piece and checks that it
// never accepts a block it should not, and that what it assembles is exactly
// what was stored.

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/pieces/piece.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A cursor over the fuzz input: each draw moves p forward and shrinks n, so the main loop ends
// once the bytes are used up.
struct Reader {
  const uint8_t* p;
  size_t n;
  // Reads up to four bytes, the first most significant. A short tail gives a smaller number (bytes
  // 01 02 give 0x0102) and no input gives 0, so callers need no length check.
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4 && n > 0; ++i, ++p, --n) v = (v << 8) | *p;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
  (void)quiet;
  Reader in{data, size};
  // 1 to 65536 bytes, so one to four blocks. A draw of 16384 gives 16385: a full block and one of
  // a single byte.
  const int64_t length = 1 + in.u32() % (4 * pieces::kBlockSize);
  pieces::Piece piece(0, {}, length);
  std::vector<uint8_t> mirror(static_cast<size_t>(length), 0);
  std::vector<bool> stored(static_cast<size_t>(piece.NumBlocks()), false);
  std::vector<uint8_t> block;
  while (in.n > 0) {
    const uint32_t op = in.u32();
    if (op % 16 == 0) {
      piece.Reset();
      std::fill(mirror.begin(), mirror.end(), 0);
      stored.assign(stored.size(), false);
      continue;
    }
    // Mostly well-formed offsets, sometimes arbitrary ones.
    const int64_t begin = op % 4 == 0 ? static_cast<int64_t>(static_cast<int32_t>(in.u32()))
                                      : (in.u32() % (piece.NumBlocks() + 1)) * pieces::kBlockSize;
    // When op % 8 is 1 the length is drawn from 0 to 16385, one more than a block holds; otherwise
    // it is the length that fits begin. The max turns the negative remainder of an offset past the
    // end into 0.
    const size_t len = op % 8 == 1 ? in.u32() % (pieces::kBlockSize + 2)
                                   : static_cast<size_t>(std::max<int64_t>(
                                         0, std::min(pieces::kBlockSize, length - begin)));
    block.assign(len, static_cast<uint8_t>(op >> 8));
    // The acceptance rules restated outside Piece, so the two can be compared. An empty block
    // cannot pass, since begin below length leaves at least one byte to expect.
    const bool valid = begin >= 0 && begin % pieces::kBlockSize == 0 && begin < length &&
                       static_cast<int64_t>(len) == std::min(pieces::kBlockSize, length - begin);
    auto st = piece.SetBlock(begin, block);
    check(static_cast<bool>(st) == valid);
    // A duplicate is valid too, but the mirror must keep the first bytes, as the piece does.
    if (valid && !stored[static_cast<size_t>(begin / pieces::kBlockSize)]) {
      stored[static_cast<size_t>(begin / pieces::kBlockSize)] = true;
      std::memcpy(mirror.data() + begin, block.data(), len);
    }
    size_t missing = 0;
    for (bool s : stored) missing += s ? 0 : 1;
    check(piece.GetMissingBlocks().size() == missing);
    size_t masked = 0;
    // Counting whole words also catches a bit set past the last block.
    for (uint64_t w : piece.MissingMask()) masked += static_cast<size_t>(std::popcount(w));
    check(masked == missing);
    check(piece.IsComplete() == (missing == 0));
    // Only stored blocks are defined: the buffer is not zeroed.
    for (int64_t b = 0; piece.HasData() && b < piece.NumBlocks(); ++b) {
      if (!stored[static_cast<size_t>(b)]) continue;
      const pieces::Block got = piece.GetBlock(b);
      check(std::memcmp(got.Data.data(), mirror.data() + got.Begin, static_cast<size_t>(got.Length)) == 0);
    }
  }
  return 0;
}
