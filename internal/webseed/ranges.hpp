#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.hpp"
#include "internal/file/mapper.hpp"

namespace webseed {

// One HTTP range request: bytes [FileOffset, FileOffset + Length) of the
// file at Url, which land at SpanOffset in the buffer of the pieces asked for.
struct RangeRequest {
  std::string Url;
  int64_t FileOffset = 0;
  int64_t Length = 0;
  int64_t SpanOffset = 0;

  bool operator==(const RangeRequest&) const = default;
};

// The address of one file of the torrent on a web seed. A path without "/"
// is a single-file torrent's name: it is the seed's address itself, or the
// address + name when the address ends with "/". Any other path
// ("name/dir/file") is appended to the address as the seed's root, each
// component percent-escaped.
std::string FileUrl(std::string_view seedUrl, std::string_view path);

// The requests that cover pieces [firstPiece, lastPiece] of a torrent laid
// out as files (in stream order, as the mapper holds them), one per file the
// span touches, in stream order. Empty files take none.
common::Result<std::vector<RangeRequest>> RangesForPieces(std::string_view seedUrl,
                                                          const std::vector<file::FileInfo>& files,
                                                          int64_t pieceLength, int64_t firstPiece,
                                                          int64_t lastPiece);

}  // namespace webseed
