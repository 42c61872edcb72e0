#include "internal/peer/extension.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace peer {
namespace {

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What each key gives, alone and among others; a key of another type than
// it should be is taken as missing, and only a payload that is no
// dictionary fails.
TEST(ExtensionTest, ParseTable) {
  using Names = std::vector<std::pair<std::string, int64_t>>;
  struct Row {
    const char* name;
    std::string payload;
    std::string error;  // empty: parses
    std::optional<int64_t> reqq = std::nullopt;
    std::optional<std::string> client = std::nullopt;
    Names m = {};
    std::optional<std::string> yourip = std::nullopt;
  } rows[] = {
      {"empty dictionary", "de", ""},
      {"every key", "d1:md11:ut_metadatai3e6:ut_pexi1ee4:reqqi255e1:v6:Seed 16:yourip4:" + std::string("\x0a\0\0\x07", 4) + "e", "", 255,
       "Seed 1", {{"ut_metadata", 3}, {"ut_pex", 1}}, "10.0.0.7"},
      {"keys of the wrong type", "d1:mli1ee4:reqq3:2501:vi5e6:youripi1ee", ""},
      {"a name with a non-integer id is skipped", "d1:md1:a1:x1:bi0eee", "", std::nullopt, std::nullopt, {{"b", 0}}},
      {"reqq out of range is kept as given", "d4:reqqi-4ee", "", -4},
      {"yourip of 16 bytes", std::string("d6:yourip16:\x20\x01\x0d\xb8", 16) + std::string(11, '\0') + "\x01" + "e", "",
       std::nullopt, std::nullopt, {}, "2001:db8::1"},
      {"yourip IPv4-mapped", std::string("d6:yourip16:", 12) + std::string(10, '\0') + "\xff\xff\xc0\xa8\x01\x02" + "e",
       "", std::nullopt, std::nullopt, {}, "192.168.1.2"},
      {"yourip of 5 bytes", "d6:yourip5:abcdee", ""},
      {"long client cut", "d1:v100:" + std::string(100, 'x') + "e", "", std::nullopt, std::string(kMaxClientLength, 'x')},
      {"bytes after the dictionary", "d4:reqqi7eeXYZ", "", 7},
      {"a list", "le", "extension handshake is not a dictionary"},
      {"empty", "", "invalid extension handshake: "},
      {"truncated", "d4:reqqi5", "invalid extension handshake: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseExtensionHandshake(Span(row.payload));
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(row.error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->RequestLimit, row.reqq);
    EXPECT_EQ(got->Client, row.client);
    EXPECT_EQ(got->Messages, row.m);
    EXPECT_EQ(got->YourIP, row.yourip);
  }
}

// A dictionary of many names keeps a bounded number, the same whatever order
// they came in.
TEST(ExtensionTest, NamesAreBounded) {
  std::string m;
  for (int i = 0; i < 100; ++i) m += fmt::format("4:x{:03}i{}e", i, i);
  m += "65:" + std::string(65, 'y') + "i1e";
  auto got = ParseExtensionHandshake(Span("d1:md" + m + "ee"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Messages.size(), kMaxExtensionNames);
  EXPECT_EQ(got->Messages.front(), (std::pair<std::string, int64_t>{"x000", 0}));
  EXPECT_EQ(got->Messages.back().first, fmt::format("x{:03}", kMaxExtensionNames - 1));
}

// Ours reads back as what it says.
TEST(ExtensionTest, OursRoundTrips) {
  const auto ours = OurExtensionHandshake("torrent-download 1.0", 500);
  EXPECT_EQ(std::string(ours.begin(), ours.end()), "d1:mde4:reqqi500e1:v20:torrent-download 1.0e");
  auto got = ParseExtensionHandshake(ours);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->RequestLimit, 500);
  EXPECT_EQ(got->Client, "torrent-download 1.0");
  EXPECT_TRUE(got->Messages.empty());
}

}  // namespace
}  // namespace peer
