#include "internal/file/mapper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace file {
namespace {

// Files laid end to end, named f0, f1, ...
std::vector<FileInfo> Layout(const std::vector<int64_t>& lengths) {
  std::vector<FileInfo> files;
  int64_t offset = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    files.push_back({"f" + std::to_string(i), lengths[i], offset});
    offset += lengths[i];
  }
  return files;
}

// Every piece's ranges as "file@offset+length", pieces separated by "|".
std::string Render(const Mapper& m) {
  std::string out;
  for (int64_t p = 0; p < m.GetPieceCount(); ++p) {
    auto map = m.GetPieceMapping(p);
    EXPECT_TRUE(map.has_value());
    EXPECT_EQ((*map)->PieceIndex, p);
    if (p > 0) out += "|";
    for (size_t i = 0; i < (*map)->FileRanges.size(); ++i) {
      const FileRange& r = (*map)->FileRanges[i];
      EXPECT_EQ(r.FilePath, "f" + std::to_string(r.FileIndex));
      out += (i ? " " : "") + std::to_string(r.FileIndex) + "@" + std::to_string(r.Offset) + "+" +
             std::to_string(r.Length);
    }
  }
  return out;
}

TEST(MapperTest, PieceMaps) {
  struct Case {
    const char* name;
    std::vector<int64_t> lengths;
    int64_t pieceLength;
    std::string want;
  };
  const Case cases[] = {
      {"single file, short last piece", {10}, 4, "0@0+4|0@4+4|0@8+2"},
      {"piece across a file boundary", {3, 5}, 4, "0@0+3 1@0+1|1@1+4"},
      {"file spanning whole pieces", {2, 12, 2}, 4, "0@0+2 1@0+2|1@2+4|1@6+4|1@10+2 2@0+2"},
      {"piece covering three files", {1, 1, 1}, 4, "0@0+1 1@0+1 2@0+1"},
      // A zero-length file strictly inside a piece's span gets an empty range;
      // at offset 0, on a piece boundary or at the end it belongs to no piece.
      {"empty file inside a piece", {3, 0, 5}, 4, "0@0+3 1@0+0 2@0+1|2@1+4"},
      {"empty files at start, boundary and end", {0, 4, 0, 4, 0}, 4, "1@0+4|3@0+4"},
      {"zero total length", {0}, 4, ""},
      {"no files", {}, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t total = 0;
    for (int64_t l : c.lengths) total += l;
    auto m = NewMapper(Layout(c.lengths), c.pieceLength, total);
    EXPECT_EQ(Render(*m), c.want);
  }
}

// The fast sweep assumes files laid end to end; any other list must give the
// same answer as checking every file against every piece.
TEST(MapperTest, OutOfOrderFileListMatchesFullScan) {
  std::vector<FileInfo> files = {{"f0", 4, 4}, {"f1", 4, 0}};
  auto m = NewMapper(files, 4, 8);
  EXPECT_EQ(Render(*m), "1@0+4|0@0+4");
}

// The maps are built in one sweep over files and pieces together; on random
// layouts, with plenty of empty files, they equal the plain overlap test of
// every file against every piece.
TEST(MapperTest, SweepMatchesFullScanOnRandomLayouts) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    std::vector<int64_t> lengths(rng() % 30);
    for (int64_t& l : lengths) l = rng() % 3 == 0 ? 0 : 1 + rng() % 40;
    const int64_t pieceLength = 1 + rng() % 32;
    int64_t total = 0;
    for (int64_t l : lengths) total += l;
    const std::vector<FileInfo> files = Layout(lengths);
    auto m = NewMapper(files, pieceLength, total);

    std::string want;
    const int64_t count = (total + pieceLength - 1) / pieceLength;
    for (int64_t p = 0; p < count; ++p) {
      if (p > 0) want += "|";
      const int64_t start = p * pieceLength, end = std::min(start + pieceLength, total);
      bool first = true;
      for (size_t i = 0; i < files.size(); ++i) {
        const int64_t fileEnd = files[i].Offset + files[i].Length;
        if (start >= fileEnd || files[i].Offset >= end) continue;
        const int64_t from = std::max(start, files[i].Offset);
        want += (first ? "" : " ") + std::to_string(i) + "@" + std::to_string(from - files[i].Offset) + "+" +
                std::to_string(std::min(end, fileEnd) - from);
        first = false;
      }
    }
    ASSERT_EQ(Render(*m), want) << "round " << round << ", piece length " << pieceLength;
  }
}

// A range names its file by viewing the file list's path: a long path shared
// by a great many pieces is held once, not once per piece.
TEST(MapperTest, RangesShareTheFilesPath) {
  std::vector<FileInfo> files = {{std::string(4096, 'p'), 1000, 0}, {std::string(4096, 'q'), 1000, 1000}};
  auto m = NewMapper(files, 3, 2000);
  for (int64_t p = 0; p < m->GetPieceCount(); ++p) {
    for (const FileRange& r : (*m->GetPieceMapping(p))->FileRanges) {
      ASSERT_EQ(r.FilePath.data(), m->GetAllFiles()[static_cast<size_t>(r.FileIndex)].Path.data()) << p;
    }
  }
}

TEST(MapperTest, Errors) {
  auto m = NewMapper(Layout({10}), 4, 10);
  struct Case {
    int64_t piece;
    size_t size;
    std::string want;  // "" = accepted
  };
  const Case cases[] = {
      {0, 4, ""},
      {2, 2, ""},
      {2, 4, "piece data length mismatch: expected 2, got 4"},
      {0, 3, "piece data length mismatch: expected 4, got 3"},
      {-1, 4, "invalid piece index: -1"},
      // The count comes from the lengths, whatever the number of hashes.
      {3, 4, "invalid piece index: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    std::vector<uint8_t> data(c.size);
    auto st = m->ValidatePieceData(c.piece, data);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
  EXPECT_EQ(m->GetPieceMapping(3).error().Message(), "invalid piece index: 3");
}

}  // namespace
}  // namespace file
