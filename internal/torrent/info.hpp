#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/result.hpp"
#include "internal/torrent/file.hpp"

namespace torrent {

// The largest piece length accepted. Each piece is held whole in memory, and
// common torrent makers stop at 256 MiB.
inline constexpr int64_t kMaxPieceLength = int64_t{256} << 20;

// The info dictionary of a torrent.
struct Info {
  std::string Name;
  int64_t PieceLength = 0;
  std::vector<common::Bytes20> Pieces;  // one SHA-1 per piece, in order
  std::optional<int64_t> Length;        // present: a single-file torrent
  std::optional<std::string> MD5Sum;    // single-file only
  std::vector<File> Files;              // multi-file only

  bool IsSingleFile() const { return Length.has_value(); }
  bool IsMultiFile() const { return !Files.empty(); }

  // The single-file length, or else the sum of the file lengths. Validated
  // infos never overflow; an unvalidated sum beyond int64 is clamped to its
  // maximum rather than wrapped.
  int64_t GetTotalLength() const;

  // The first failing rule's error, or Ok. Beyond the form of the fields it
  // checks that the lengths agree with the hashes, that the piece length is
  // at most kMaxPieceLength, that Name is one name, and that no two files
  // share a path and no file's path is a folder of another's.
  common::Status Validate() const;
};

}  // namespace torrent
