#include "internal/torrent/info.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "internal/common/console.hpp"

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

// The path as "a/b/c", escaped for printing.
std::string printablePath(const std::vector<std::string>& path) {
  std::string joined;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) joined += '/';
    joined += path[i];
  }
  return common::EscapeBytes(joined);
}

// Two files at one path would write into each other, and a file whose path
// is a folder of another's cannot be created at all. Sorted element by
// element, a path comes right before the first path it is a prefix of, so
// comparing neighbours finds either case.
common::Status checkPathsApart(const std::vector<File>& files) {
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a].Path < files[b].Path; });
  for (size_t k = 1; k < order.size(); ++k) {
    const std::vector<std::string>& prev = files[order[k - 1]].Path;
    const std::vector<std::string>& next = files[order[k]].Path;
    if (prev.size() > next.size() || !std::equal(prev.begin(), prev.end(), next.begin())) continue;
    if (prev.size() == next.size()) {
      return common::Errorf("files {} and {} have the same path: {}", order[k - 1], order[k],
                            printablePath(prev));
    }
    return common::Errorf("file {} path {} lies inside file {} path {}", order[k], printablePath(next),
                          order[k - 1], printablePath(prev));
  }
  return common::Ok();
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

  // Every piece is one buffer in memory.
  if (PieceLength > kMaxPieceLength) {
    return common::Errorf("piece length {} exceeds the limit of {} bytes", PieceLength, kMaxPieceLength);
  }

  // The name is the first element of every output path, so it obeys the rules
  // of one path element: not "." or "..", no slash, no NUL byte.
  if (Name == "." || Name == "..") return common::Errorf("invalid torrent name: {}", common::EscapeBytes(Name));
  if (Name.find('/') != std::string::npos) {
    return common::Errorf("torrent name contains a slash: {}", common::EscapeBytes(Name));
  }
  if (Name.find('\0') != std::string::npos) {
    return common::Errorf("torrent name contains a NUL byte: {}", common::EscapeBytes(Name));
  }

  return checkPathsApart(Files);
}

}  // namespace torrent
