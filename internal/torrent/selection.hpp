#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/common/result.hpp"
#include "internal/file/mapper.hpp"

namespace torrent {

// Reads a choice of files such as "2" or "1,3-5" (numbered from 1, spaces
// around the numbers allowed) into one flag per file. An error is a phrase
// meant to follow the option's name: "names no file", "names file 7, but
// the torrent has 3 files", or the form the text should take.
common::Result<std::vector<bool>> ParseFileSelection(std::string_view text, std::size_t fileCount);

// One flag per piece: the pieces that hold at least one byte of a selected
// file. A file of length 0 holds none.
std::vector<bool> WantedPieces(const std::vector<file::FileInfo>& files, int64_t pieceLength, int64_t totalLength,
                               const std::vector<bool>& selection);

}  // namespace torrent
