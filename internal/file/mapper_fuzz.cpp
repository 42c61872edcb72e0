// Builds piece maps from arbitrary file lengths and piece lengths and checks
// them against a plain overlap scan of every file for every piece.

#include <cstdlib>
#include <vector>

#include "internal/file/mapper.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t pieceLength = 1 + data[0] % 64;
  std::vector<file::FileInfo> files;
  int64_t total = 0;
  for (size_t i = 1; i < size && files.size() < 64; ++i) {
    const int64_t len = data[i] % 4 == 0 ? 0 : data[i];  // plenty of empty files
    files.push_back({"f", len, total});
    total += len;
  }
  // Occasionally an out-of-order list, which takes the full scan.
  if (size > 2 && data[1] == 0xFF && files.size() > 1) std::swap(files.front(), files.back());
  file::Mapper m(files, pieceLength, total);
  check(m.GetPieceCount() == (total + pieceLength - 1) / pieceLength);
  for (int64_t p = 0; p < m.GetPieceCount(); ++p) {
    auto map = m.GetPieceMapping(p);
    check(map.has_value());
    const int64_t start = p * pieceLength, end = std::min(start + pieceLength, total);
    size_t k = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      const int64_t fileEnd = files[i].Offset + files[i].Length;
      if (start >= fileEnd || files[i].Offset >= end) continue;
      check(k < (*map)->FileRanges.size());
      const file::FileRange& r = (*map)->FileRanges[k++];
      check(r.FileIndex == static_cast<int64_t>(i));
      check(r.Offset == std::max(start, files[i].Offset) - files[i].Offset);
      check(r.Length == std::min(end, fileEnd) - std::max(start, files[i].Offset));
    }
    check(k == (*map)->FileRanges.size());
    std::vector<uint8_t> piece(static_cast<size_t>(end - start));
    if (!(data[1] == 0xFF)) check(static_cast<bool>(m.ValidatePieceData(p, piece)));
  }
  check(!m.GetPieceMapping(m.GetPieceCount()).has_value());
  return 0;
}
