#include "internal/torrent/info.hpp"

#include <limits>

namespace torrent {

namespace {

// The sum of the file lengths, or nullopt when it does not fit in int64.
std::optional<int64_t> sumOfFiles(const std::vector<File>& files) {
  int64_t total = 0;
  for (const File& f : files) {
    if (__builtin_add_overflow(total, f.Length, &total)) return std::nullopt;
  }
  return total;
}

}  // namespace

int64_t Info::GetTotalLength() const {
  if (Length) return *Length;
  return sumOfFiles(Files).value_or(std::numeric_limits<int64_t>::max());
}

common::Status Info::Validate() const {
  if (Name.empty()) return common::Errorf("torrent name cannot be empty");
  if (PieceLength <= 0) return common::Errorf("piece length must be positive");
  if (Pieces.empty()) return common::Errorf("no piece hashes provided");
  if (IsSingleFile() && IsMultiFile()) {
    return common::Errorf("torrent cannot be both single-file and multi-file");
  }
  if (!IsSingleFile() && !IsMultiFile()) {
    return common::Errorf("torrent must specify either length or files");
  }

  // Piece sizes and file sizes are derived from these lengths downstream,
  // which cannot work with a negative one.
  int64_t total = 0;
  if (IsSingleFile()) {
    if (*Length < 0) return common::Errorf("length cannot be negative: {}", *Length);
    total = *Length;
  } else {
    for (size_t i = 0; i < Files.size(); ++i) {
      if (Files[i].Length < 0) {
        return common::Errorf("file {} length cannot be negative: {}", i, Files[i].Length);
      }
    }
    auto sum = sumOfFiles(Files);
    if (!sum) {
      return common::Errorf("total length of files exceeds {} bytes",
                            std::numeric_limits<int64_t>::max());
    }
    total = *sum;
  }

  // Too few hashes would let the download finish with its tail never fetched;
  // too many could never complete.
  const int64_t needed = total / PieceLength + (total % PieceLength != 0 ? 1 : 0);
  if (static_cast<int64_t>(Pieces.size()) != needed) {
    return common::Errorf("torrent has {} piece hashes but its {} bytes in pieces of {} need {}",
                          Pieces.size(), total, PieceLength, needed);
  }
  return common::Ok();
}

}  // namespace torrent
