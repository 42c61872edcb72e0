#include "internal/webseed/ranges.hpp"

#include <gtest/gtest.h>

namespace webseed {
namespace {

TEST(FileUrl, SingleFileNameOrMultiFilePath) {
  struct Case {
    std::string seed, path, want;
  };
  const std::vector<Case> cases = {
      {"http://m.test/data.bin", "data.bin", "http://m.test/data.bin"},
      {"http://m.test/files/", "data.bin", "http://m.test/files/data.bin"},
      {"http://m.test/files/", "a b#?.bin", "http://m.test/files/a%20b%23%3F.bin"},
      {"http://m.test/root/", "set/dir/x.bin", "http://m.test/root/set/dir/x.bin"},
      {"http://m.test/root", "set/x.bin", "http://m.test/root/set/x.bin"},
      {"https://m.test/", "s%t/d\xc3\xa9j\xc3\xa0/~a_b-c.d", "https://m.test/s%25t/d%C3%A9j%C3%A0/~a_b-c.d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed + " + " + c.path);
    EXPECT_EQ(FileUrl(c.seed, c.path), c.want);
  }
}

TEST(RangesForPieces, OneRequestPerFileTheSpanTouches) {
  // 10 + 0 + 25 + 5 = 40 bytes in pieces of 8: pieces 0..4.
  const std::vector<file::FileInfo> multi = {
      {"set/a", 10, 0}, {"set/empty", 0, 10}, {"set/d/b", 25, 10}, {"set/c", 5, 35}};
  const std::vector<file::FileInfo> single = {{"one.bin", 21, 0}};
  const std::string seed = "http://m.test/";
  struct Case {
    std::string name;
    const std::vector<file::FileInfo>* files;
    int64_t first, last;
    std::vector<RangeRequest> want;
  };
  const std::vector<Case> cases = {
      {"single file, one piece", &single, 1, 1, {{seed + "one.bin", 8, 8, 0}}},
      {"single file, the short last piece", &single, 1, 2, {{seed + "one.bin", 8, 13, 0}}},
      {"multi-file, inside one file", &multi, 0, 0, {{seed + "set/a", 0, 8, 0}}},
      {"a piece across two files, the empty one skipped",
       &multi,
       1,
       1,
       {{seed + "set/a", 8, 2, 0}, {seed + "set/d/b", 0, 6, 2}}},
      {"every piece",
       &multi,
       0,
       4,
       {{seed + "set/a", 0, 10, 0}, {seed + "set/d/b", 0, 25, 10}, {seed + "set/c", 0, 5, 35}}},
      {"the last piece", &multi, 4, 4, {{seed + "set/d/b", 22, 3, 0}, {seed + "set/c", 0, 5, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RangesForPieces(seed, *c.files, 8, c.first, c.last);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RangesForPieces, RefusesSpansOutsideTheTorrent) {
  const std::vector<file::FileInfo> files = {{"x", 20, 0}};
  struct Case {
    int64_t pieceLength, first, last;
  };
  for (const auto& c : std::vector<Case>{{8, 0, 3}, {8, -1, 0}, {8, 2, 1}, {0, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.pieceLength << ": " << c.first << ".." << c.last);
    EXPECT_FALSE(RangesForPieces("http://m/", files, c.pieceLength, c.first, c.last));
  }
  EXPECT_FALSE(RangesForPieces("http://m/", {{"x", INT64_MAX, 1}}, 8, 0, 0));
  EXPECT_FALSE(RangesForPieces("http://m/", {}, 8, 0, 0));
}

}  // namespace
}  // namespace webseed
