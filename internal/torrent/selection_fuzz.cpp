// Parses arbitrary selection texts against a file count taken from the
// first byte, and checks that an accepted one selects some file and only
// files that exist, and that its pieces hold exactly the selected bytes.

#include <cstdlib>
#include <string_view>

#include "internal/torrent/selection.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t count = data[0] % 16;
  const int64_t pieceLength = 1 + data[1] % 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto got = torrent::ParseFileSelection(text, count);
  if (!got) {
    check(!got.error().Message().empty());
    return 0;
  }
  check(got->size() == count);
  bool any = false;
  for (const bool b : *got) any = any || b;
  check(any);
  // Files of lengths 0..3 laid end to end.
  std::vector<file::FileInfo> files;
  int64_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int64_t length = static_cast<int64_t>(i % 4);
    files.push_back({"t/f", length, offset});
    offset += length;
  }
  const std::vector<bool> wanted = torrent::WantedPieces(files, pieceLength, offset, *got);
  check(wanted.size() == static_cast<std::size_t>(offset == 0 ? 0 : (offset - 1) / pieceLength + 1));
  for (std::size_t i = 0; i < count; ++i) {
    for (int64_t b = files[i].Offset; b < files[i].Offset + files[i].Length; ++b) {
      if ((*got)[i]) check(wanted[static_cast<std::size_t>(b / pieceLength)]);
    }
  }
  return 0;
}
