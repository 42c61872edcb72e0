#include "internal/bencode/bencode_decode.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace bencode {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Canonical text of a value (dictionary keys sorted), so expectations fit on a line.
std::string describe(const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::Integer:
      return fmt::format("{}", v.AsInt());
    case Value::Kind::String:
      return fmt::format("'{}'", v.AsString());
    case Value::Kind::List: {
      std::vector<std::string> parts;
      for (const auto& item : v.AsList()) parts.push_back(describe(item));
      return fmt::format("[{}]", fmt::join(parts, ","));
    }
    case Value::Kind::Dict: {
      std::vector<std::string> parts;
      for (const auto& [k, item] : v.AsDict()) parts.push_back(fmt::format("{}:{}", k, describe(item)));
      std::sort(parts.begin(), parts.end());
      return fmt::format("{{{}}}", fmt::join(parts, ","));
    }
  }
  return "?";
}

struct GoodCase {
  std::string input;
  std::string want;
  int64_t pos;  // where the decoder stops
};

TEST(BencodeDecode, DecodesValidInput) {
  const std::vector<GoodCase> cases = {
      {"i42e", "42", 4},
      {"i-42e", "-42", 5},
      {"i+42e", "42", 5},
      {"i007e", "7", 5},
      {"i-0e", "0", 4},
      {"i9223372036854775807e", "9223372036854775807", 21},
      {"i-9223372036854775808e", "-9223372036854775808", 22},
      {"4:spam", "'spam'", 6},
      {"4:spamXX", "'spam'", 6},
      {"0:", "''", 2},
      {"03:abc", "'abc'", 6},
      {"le", "[]", 2},
      {"l4:spami42ee", "['spam',42]", 12},
      {"de", "{}", 2},
      {"d3:cow3:moo4:spam4:eggse", "{cow:'moo',spam:'eggs'}", 24},
      {"d4:spam4:eggs3:cow3:mooe", "{cow:'moo',spam:'eggs'}", 24},
      {"d1:ai1e1:ai2ee", "{a:2}", 14},
      {"d1:ai1ee", "{a:1}", 8},
      // Keys are read by the string decoder itself, so a sign is allowed.
      {"d+3:abci1e-0:i2ee", "{:2,abc:1}", 17},
      {"i42eXYZ", "42", 4},
      {"ld1:ali1eeee4:tail", "[{a:[1]}]", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    BencodeDecoder d = NewDecoder(bytes(c.input));
    auto v = d.Decode();
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(describe(*v), c.want);
    EXPECT_EQ(d.Pos, c.pos);
    // The package operation gives the same value.
    auto whole = Decode(bytes(c.input));
    ASSERT_TRUE(whole);
    EXPECT_EQ(describe(*whole), c.want);
  }
}

TEST(BencodeDecode, ByteStringsKeepEveryByte) {
  const std::string input("5:\0\xff\n:e", 7);
  auto v = Decode(bytes(input));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsString(), std::string("\0\xff\n:e", 5));
}

TEST(BencodeDecode, RejectsInvalidInputWithItsMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of Data"},
      {"x", "invalid bencode Data at position 0"},
      {"ie", "invalid integer \"\": invalid syntax"},
      {"i1.5e", "invalid integer \"1.5\": invalid syntax"},
      {"i--1e", "invalid integer \"--1\": invalid syntax"},
      {"i 1e", "invalid integer \" 1\": invalid syntax"},
      {"i9223372036854775808e", "invalid integer \"9223372036854775808\": value out of range"},
      {"i-9223372036854775809e", "invalid integer \"-9223372036854775809\": value out of range"},
      {"i123456789012345678901234567890e",
       "invalid integer \"123456789012345678901234567890\": value out of range"},
      {"i12", "unterminated integer"},
      {"5:spam", "string length exceeds Data"},
      {"9223372036854775807:a", "string length exceeds Data"},
      {"4spam", "unterminated string length"},
      {"1a:x", "invalid string length: invalid integer \"1a\": invalid syntax"},
      {"l4:spam", "unterminated list"},
      {"l", "unterminated list"},
      {"d", "unterminated dictionary"},
      {"d1:ai1e", "unterminated dictionary"},
      {"d3:fooe", "error decoding dictionary value: invalid bencode Data at position 6"},
      {"d3:foo", "error decoding dictionary value: unexpected end of Data"},
      {"di1ei2ee", "error decoding dictionary key: unterminated string length"},
      {"d-1:ae", "error decoding dictionary key: negative string length -1"},
      // Nested dictionaries say so once, whatever their depth.
      {"d1:ad1:bi1", "error decoding dictionary value: unterminated integer"},
      {"d1:ald1:ad1:bi1", "error decoding dictionary value: unterminated integer"},
      {"d1:ad-1:ae", "error decoding dictionary key: negative string length -1"},
      {"l1:ai1x", "unterminated integer"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto v = Decode(bytes(input));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), want);
    // Text only: the dictionary prefixes keep no inspectable cause.
    EXPECT_EQ(v.error().Cause(), nullptr);
  }
}

TEST(BencodeDecode, StepByStepWalkReportsValueBoundaries) {
  // How the metainfo parser cuts the raw bytes of one value out of a dictionary.
  const std::string input = "d4:infod1:xi1ee3:zzz0:e";
  BencodeDecoder d = NewDecoder(bytes(input));
  d.Pos = 1;
  auto key = d.DecodeString();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "info");
  const int64_t start = d.Pos;
  ASSERT_TRUE(d.Decode());
  EXPECT_EQ(input.substr(static_cast<size_t>(start), static_cast<size_t>(d.Pos - start)), "d1:xi1ee");

  // The typed operations refuse a value of another kind, and a position past the end.
  BencodeDecoder wrong = NewDecoder(bytes("4:spam"));
  EXPECT_EQ(wrong.DecodeInt().error().Message(), "expected 'i' at start of integer");
  EXPECT_EQ(wrong.DecodeList().error().Message(), "expected 'l' at start of list");
  EXPECT_EQ(wrong.DecodeDict().error().Message(), "expected 'd' at start of dictionary");
  wrong.Pos = 6;
  EXPECT_EQ(wrong.Decode().error().Message(), "unexpected end of Data");
  EXPECT_EQ(wrong.DecodeString().error().Message(), "unterminated string length");
  EXPECT_EQ(wrong.DecodeInt().error().Message(), "expected 'i' at start of integer");
}

TEST(BencodeDecode, NestingIsBounded) {
  auto nested = [](int levels, std::string_view open) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += "i1e";
    for (int i = 0; i < levels; ++i) s += "e";
    return s;
  };
  EXPECT_TRUE(Decode(bytes(nested(kMaxDepth, "l"))));
  EXPECT_TRUE(Decode(bytes(nested(kMaxDepth, "d1:k"))));

  auto tooDeep = Decode(bytes(nested(kMaxDepth + 1, "l")));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().Message(),
            fmt::format("nesting deeper than {} levels at position {}", kMaxDepth, kMaxDepth));

  // One short line that says where, not a prefix per level.
  // (Dictionaries with lists between them reach the bound in half the openers.)
  for (const auto& [open, position] : {std::pair<std::string_view, int>{"d1:k", kMaxDepth * 4},
                                       {"d1:kl", kMaxDepth / 2 * 5}}) {
    SCOPED_TRACE(open);
    auto deepDicts = Decode(bytes(nested(kMaxDepth + 1, open)));
    ASSERT_FALSE(deepDicts);
    EXPECT_EQ(deepDicts.error().Message(),
              fmt::format("error decoding dictionary value: nesting deeper than {} levels at position {}", kMaxDepth,
                          position));
  }

  // A long run of list openers ends in an error, not a stack overflow.
  auto hostile = Decode(bytes(std::string(200000, 'l')));
  ASSERT_FALSE(hostile);
  EXPECT_NE(hostile.error().Message().find("nesting deeper than"), std::string::npos);
}

// Every value counts, however small and wherever it stands: the list
// itself, its items, a dictionary's values (not its keys).
TEST(BencodeDecode, ValueCountIsBounded) {
  struct Case {
    std::string input;
    int64_t maxValues;
    std::string wantError;  // empty: decodes
  };
  for (const auto& c : std::vector<Case>{{"llelelelelee", 6, ""},
                                         {"llelelelelee", 5, "more than 5 values at position 9"},
                                         {"d1:ad1:bi1eee", 3, ""},
                                         {"d1:ad1:bi1eee", 2, "error decoding dictionary value: more than 2 values at position 8"},
                                         {"i1e", 0, "more than 0 values at position 0"}}) {
    SCOPED_TRACE(c.input);
    auto v = Decode(bytes(c.input), c.maxValues);
    if (c.wantError.empty()) {
      EXPECT_TRUE(v);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.wantError);
    }
  }
}

}  // namespace
}  // namespace bencode
