#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.hpp"

namespace file {

// One file of the torrent, placed in the torrent's byte stream.
struct FileInfo {
  std::string Path;    // relative to the output directory, "/"-separated
  int64_t Length = 0;  // bytes
  int64_t Offset = 0;  // position of the file's first byte in the stream
  // Padding that aligns the next file to a piece: zeros that belong to no
  // file a user wants, so they are hashed but never written to disk.
  bool Pad = false;
};

// The part of one file that one piece covers.
struct FileRange {
  int64_t FileIndex = 0;
  // The file's Path in the mapper's file list, viewed rather than copied: a
  // torrent can give one long path to hundreds of thousands of pieces.
  std::string_view FilePath;
  int64_t Offset = 0;  // position inside the file
  int64_t Length = 0;
};

struct PieceFileMap {
  int64_t PieceIndex = 0;
  std::vector<FileRange> FileRanges;  // in stream order, contiguous
};

// The piece-to-file map of a torrent. Complete after construction and
// read-only afterwards, so it is shared between tasks without a lock.
class Mapper {
 public:
  // pieceLength must be positive; a non-positive one yields no pieces.
  Mapper(std::vector<FileInfo> files, int64_t pieceLength, int64_t totalLength);
  // The ranges view the file list's paths, so a mapper stays where it was built.
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  // The stored map of one piece; it lives as long as the mapper.
  common::Result<const PieceFileMap*> GetPieceMapping(int64_t pieceIndex) const;
  // Checks that data has exactly the length the piece's ranges cover.
  common::Status ValidatePieceData(int64_t pieceIndex, std::span<const uint8_t> data) const;
  const std::vector<FileInfo>& GetAllFiles() const { return files_; }
  int64_t GetTotalFiles() const { return static_cast<int64_t>(files_.size()); }
  int64_t GetPieceCount() const { return static_cast<int64_t>(pieceMaps_.size()); }

 private:
  void buildFileMappings();
  // Scans the files from firstFile on (0 unless ordered_).
  PieceFileMap calculatePieceMapping(int64_t pieceIndex, size_t firstFile) const;

  std::vector<FileInfo> files_;
  int64_t pieceLength_;
  int64_t totalLength_;
  std::vector<PieceFileMap> pieceMaps_;
  bool ordered_ = false;  // file offsets and ends never decrease (the usual layout)
};

std::shared_ptr<Mapper> NewMapper(std::vector<FileInfo> files, int64_t pieceLength,
                                  int64_t totalLength);

}  // namespace file
