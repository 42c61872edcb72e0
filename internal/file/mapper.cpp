#include "internal/file/mapper.hpp"

#include <algorithm>

namespace file {

Mapper::Mapper(std::vector<FileInfo> files, int64_t pieceLength, int64_t totalLength)
    : files_(std::move(files)), pieceLength_(pieceLength), totalLength_(totalLength) {
  buildFileMappings();
}

std::shared_ptr<Mapper> NewMapper(std::vector<FileInfo> files, int64_t pieceLength,
                                  int64_t totalLength) {
  return std::make_shared<Mapper>(std::move(files), pieceLength, totalLength);
}

void Mapper::buildFileMappings() {
  if (pieceLength_ <= 0 || totalLength_ <= 0) return;
  // Ceiling without the overflow of totalLength + pieceLength - 1.
  const int64_t count = totalLength_ / pieceLength_ + (totalLength_ % pieceLength_ != 0 ? 1 : 0);
  pieceMaps_.reserve(static_cast<size_t>(count));

  // Files laid end to end have non-decreasing ends, so the first file that can
  // overlap a piece only moves forward: one sweep instead of a full scan of the
  // file list per piece. Any other list falls back to the full scan.
  ordered_ = true;
  for (size_t i = 1; i < files_.size() && ordered_; ++i) {
    ordered_ = files_[i].Offset >= files_[i - 1].Offset &&
              files_[i].Offset + files_[i].Length >= files_[i - 1].Offset + files_[i - 1].Length;
  }
  size_t first = 0;
  for (int64_t p = 0; p < count; ++p) {
    if (ordered_) {
      const int64_t pieceStart = p * pieceLength_;
      while (first < files_.size() && files_[first].Offset + files_[first].Length <= pieceStart) {
        ++first;
      }
    }
    pieceMaps_.push_back(calculatePieceMapping(p, first));
  }
}

PieceFileMap Mapper::calculatePieceMapping(int64_t pieceIndex, size_t firstFile) const {
  const int64_t pieceStart = pieceIndex * pieceLength_;
  const int64_t pieceEnd =
      pieceLength_ >= totalLength_ - pieceStart ? totalLength_ : pieceStart + pieceLength_;
  PieceFileMap map;
  map.PieceIndex = pieceIndex;
  for (size_t i = firstFile; i < files_.size(); ++i) {
    const FileInfo& f = files_[i];
    const int64_t fileEnd = f.Offset + f.Length;
    if (pieceStart >= fileEnd) continue;
    if (f.Offset >= pieceEnd) {
      if (ordered_) break;  // every later file starts here or later
      continue;
    }
    const int64_t overlapStart = std::max(pieceStart, f.Offset);
    const int64_t overlapEnd = std::min(pieceEnd, fileEnd);
    map.FileRanges.push_back(FileRange{static_cast<int64_t>(i), f.Path, overlapStart - f.Offset,
                                       overlapEnd - overlapStart});
  }
  return map;
}

common::Result<const PieceFileMap*> Mapper::GetPieceMapping(int64_t pieceIndex) const {
  if (pieceIndex < 0 || pieceIndex >= GetPieceCount()) {
    return common::Errorf("invalid piece index: {}", pieceIndex);
  }
  return &pieceMaps_[static_cast<size_t>(pieceIndex)];
}

common::Status Mapper::ValidatePieceData(int64_t pieceIndex, std::span<const uint8_t> data) const {
  auto map = GetPieceMapping(pieceIndex);
  if (!map) return std::move(map).error();
  int64_t expected = 0;
  for (const FileRange& r : (*map)->FileRanges) expected += r.Length;
  const auto actual = static_cast<int64_t>(data.size());
  if (actual != expected) {
    return common::Errorf("piece data length mismatch: expected {}, got {}", expected, actual);
  }
  return common::Ok();
}

}  // namespace file
