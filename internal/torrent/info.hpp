#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/result.hpp"
#include "internal/torrent/file.hpp"

namespace torrent {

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

  // The first failing rule's error, or Ok.
  common::Status Validate() const;
};

}  // namespace torrent
