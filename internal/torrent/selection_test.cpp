#include "internal/torrent/selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torrent {
namespace {

TEST(ParseFileSelectionTest, Texts) {
  struct Case {
    std::string text;
    std::size_t count;
    std::vector<bool> want;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"2", 3, {false, true, false}, ""},
      {"1,3-5", 5, {true, false, true, true, true}, ""},
      {" 1 , 3 - 4 ", 4, {true, false, true, true}, ""},
      {"2,2,1-2", 2, {true, true}, ""},
      {"3-3", 3, {false, false, true}, ""},
      {"", 3, {}, "names no file"},
      {"   ", 3, {}, "names no file"},
      {"0", 3, {}, "names file 0, but the torrent has 3 files"},
      {"4", 3, {}, "names file 4, but the torrent has 3 files"},
      {"1-9", 1, {}, "names file 9, but the torrent has 1 file"},
      {"99999999999999999999999", 3, {}, "names file 99999999999999999999999, but the torrent has 3 files"},
      {"1-18446744073709551617", 3, {}, "names file 18446744073709551617, but the torrent has 3 files"},
      {"00099999999999999999999", 3, {}, "names file 99999999999999999999, but the torrent has 3 files"},
      {"99999999999999999999-2", 3, {}, "names the range 99999999999999999999-2 from high to low"},
      {"007", 3, {}, "names file 7, but the torrent has 3 files"},
      {"00", 3, {}, "names file 0, but the torrent has 3 files"},
      {"3-1", 3, {}, "names the range 3-1 from high to low"},
      {"1,", 3, {}, "takes file numbers such as 2 or 1,3-5, not \"1,\""},
      {",1", 3, {}, "takes file numbers such as 2 or 1,3-5, not \",1\""},
      {"1,,2", 3, {}, "takes file numbers such as 2 or 1,3-5, not \"1,,2\""},
      {"-2", 3, {}, "takes file numbers such as 2 or 1,3-5, not \"-2\""},
      {"1-2-3", 3, {}, "takes file numbers such as 2 or 1,3-5, not \"1-2-3\""},
      {"+1", 3, {}, "takes file numbers such as 2 or 1,3-5, not \"+1\""},
      {"one", 3, {}, "takes file numbers such as 2 or 1,3-5, not \"one\""},
      {"1\x1b[2J", 3, {}, "takes file numbers such as 2 or 1,3-5, not \"1\\x1b[2J\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseFileSelection(c.text, c.count);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

std::vector<file::FileInfo> layout(const std::vector<int64_t>& lengths) {
  std::vector<file::FileInfo> files;
  int64_t offset = 0;
  for (const int64_t length : lengths) {
    files.push_back({"t/f" + std::to_string(files.size()), length, offset});
    offset += length;
  }
  return files;
}

TEST(WantedPiecesTest, PiecesHoldingSelectedBytes) {
  struct Case {
    std::string name;
    std::vector<int64_t> lengths;  // pieces of 10 bytes
    std::vector<bool> selection;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"a single file", {25}, {true}, {true, true, true}},
      {"the middle file of three, spanning into its neighbours' pieces", {15, 10, 15}, {false, true, false},
       {false, true, true, false}},
      {"a file ending on a piece boundary wants no piece after it", {10, 10, 5}, {true, false, false},
       {true, false, false}},
      {"the first file", {5, 30}, {true, false}, {true, false, false, false}},
      {"the short last piece", {30, 2}, {false, true}, {false, false, false, true}},
      {"a file inside one piece", {3, 4, 3}, {false, true, false}, {true}},
      {"an empty file holds no piece", {10, 0, 10}, {false, true, false}, {false, false}},
      {"an empty file at the end", {20, 0}, {false, true}, {false, false}},
      {"nothing selected", {10, 10}, {false, false}, {false, false}},
      {"two files apart", {10, 10, 10}, {true, false, true}, {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t total = 0;
    for (const int64_t l : c.lengths) total += l;
    EXPECT_EQ(WantedPieces(layout(c.lengths), 10, total, c.selection), c.want);
  }
}

}  // namespace
}  // namespace torrent
