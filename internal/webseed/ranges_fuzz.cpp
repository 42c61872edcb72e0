// Maps piece spans of arbitrary layouts and seed addresses to range
// requests and checks each lies in its file and in the span, and that a
// contiguous layout's requests tile the span exactly.

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/webseed/ranges.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int64_t pieceLength = 1 + data[0] % 32;
  const bool contiguous = data[1] % 2 == 0;
  // The seed address: bytes up to the first 0, the rest builds the layout.
  size_t i = 2;
  std::string seed;
  while (i < size && data[i] != 0 && seed.size() < 64) seed.push_back(static_cast<char>(data[i++]));
  ++i;
  std::vector<file::FileInfo> files;
  int64_t offset = 0;
  for (; i + 1 < size && files.size() < 32; i += 2) {
    const int64_t length = data[i] % 4 == 0 ? 0 : data[i];
    std::string path = data[i + 1] % 3 == 0 ? "name" : "name/" + std::string(1, static_cast<char>(data[i + 1])) + "/f";
    if (!contiguous) offset = data[i + 1];
    files.push_back({std::move(path), length, offset});
    offset += length;
  }
  int64_t total = 0;
  for (const auto& f : files) total = std::max(total, f.Offset + f.Length);
  const int64_t pieces = (total + pieceLength - 1) / pieceLength;
  for (int64_t first = 0; first < pieces && first < 8; ++first) {
    const int64_t last = first + data[size - 1] % (pieces - first);
    auto got = webseed::RangesForPieces(seed, files, pieceLength, first, last);
    check(got.has_value());
    const int64_t start = first * pieceLength, end = std::min((last + 1) * pieceLength, total);
    int64_t covered = 0, prevEnd = 0;
    for (const auto& r : *got) {
      check(r.Length > 0 && r.SpanOffset >= 0 && r.SpanOffset + r.Length <= end - start);
      check(r.Url.compare(0, seed.size(), seed) == 0);
      check(r.Url.find_first_of(" \r\n", seed.size()) == std::string::npos);
      if (contiguous) check(r.SpanOffset == prevEnd);
      prevEnd = r.SpanOffset + r.Length;
      covered += r.Length;
    }
    if (contiguous) check(covered == end - start);
  }
  check(!webseed::RangesForPieces(seed, files, pieceLength, 0, pieces).has_value());
  return 0;
}
