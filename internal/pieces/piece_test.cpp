#include "internal/pieces/piece.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "internal/common/console.hpp"

namespace pieces {
namespace {

std::vector<uint8_t> Content(int64_t length, uint8_t seed = 1) {
  std::vector<uint8_t> data(static_cast<size_t>(length));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + seed);
  return data;
}

common::Bytes20 Sha1(std::span<const uint8_t> data) {
  common::Bytes20 d;
  EVP_Digest(data.data(), data.size(), d.data(), nullptr, EVP_sha1(), nullptr);
  return d;
}

std::span<const uint8_t> BlockOf(const std::vector<uint8_t>& data, int64_t begin) {
  const auto len = std::min<int64_t>(kBlockSize, static_cast<int64_t>(data.size()) - begin);
  return {data.data() + begin, static_cast<size_t>(len)};
}

TEST(PieceTest, BlockLayout) {
  struct Case {
    int64_t length;
    std::vector<int64_t> blockLengths;
  };
  const Case cases[] = {
      {262144, std::vector<int64_t>(16, kBlockSize)},
      {kBlockSize + 1, {kBlockSize, 1}},
      {kBlockSize, {kBlockSize}},
      {100, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Piece p = NewPiece(3, {}, c.length);
    const auto missing = p.GetMissingBlocks();
    ASSERT_EQ(missing.size(), c.blockLengths.size());
    for (size_t i = 0; i < missing.size(); ++i) {
      EXPECT_EQ(missing[i].Begin, static_cast<int64_t>(i) * kBlockSize);
      EXPECT_EQ(missing[i].Length, c.blockLengths[i]);
      EXPECT_TRUE(missing[i].Data.empty());
    }
    EXPECT_FALSE(p.IsComplete());
    EXPECT_FALSE(p.HasData());  // no memory until a block arrives
  }
}

TEST(PieceTest, SetBlockErrors) {
  const int64_t length = kBlockSize + 100;  // blocks of 16384 and 100 bytes
  struct Case {
    int64_t begin;
    size_t size;
    std::string want;
  };
  const Case cases[] = {
      {8192, kBlockSize, "block begin mismatch: expected 0, got 8192"},
      {kBlockSize, kBlockSize, "block length mismatch: expected 100, got 16384"},
      {0, 100, "block length mismatch: expected 16384, got 100"},
      {2 * kBlockSize, 100, "block index out of range: 2"},
      {5 * kBlockSize + 7, 100, "block index out of range: 5"},
      {-kBlockSize, 100, "block index out of range: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begin);
    Piece p = NewPiece(0, {}, length);
    std::vector<uint8_t> data(c.size, 7);
    auto st = p.SetBlock(c.begin, data);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(p.GetMissingBlocks().size(), 2u);
    EXPECT_FALSE(p.HasData());
  }
}

TEST(PieceTest, DuplicateBlockKeepsTheFirstCopy) {
  Piece p = NewPiece(4, {}, 3 * kBlockSize);
  std::vector<uint8_t> first(kBlockSize, 1), second(kBlockSize, 2);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(p.SetBlock(kBlockSize, first));
  ASSERT_TRUE(p.SetBlock(kBlockSize, second));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "⚠️  Duplicate block: piece 4, block 1, skipping\n");
  const Block b = p.GetBlock(1);
  ASSERT_EQ(b.Data.size(), static_cast<size_t>(kBlockSize));
  EXPECT_TRUE(std::all_of(b.Data.data(), b.Data.data() + kBlockSize, [](uint8_t x) { return x == 1; }));
  EXPECT_EQ(p.GetMissingBlocks().size(), 2u);
}

TEST(PieceTest, CompleteExactlyWhenTheLastBlockArrives) {
  const int64_t length = 5 * kBlockSize + 10;
  const auto data = Content(length);
  std::vector<int64_t> order(6);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 rng(42);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    Piece p = NewPiece(0, Sha1(data), length);
    for (size_t k = 0; k < order.size(); ++k) {
      ASSERT_FALSE(p.IsComplete());
      ASSERT_FALSE(p.Complete);
      ASSERT_TRUE(p.SetBlock(order[k] * kBlockSize, BlockOf(data, order[k] * kBlockSize)));
    }
    EXPECT_TRUE(p.IsComplete());
    EXPECT_TRUE(p.Complete);
    EXPECT_TRUE(p.GetMissingBlocks().empty());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), p.GetData().begin(), p.GetData().end()));
  }
}

TEST(PieceTest, Validate) {
  const int64_t length = 2 * kBlockSize + 5;
  const auto data = Content(length);
  const auto good = Sha1(data);
  auto bad = good;
  bad[19] ^= 1;
  struct Case {
    common::Bytes20 hash;
    bool want;
    std::string lastLine;
  };
  const Case cases[] = {
      {good, true, "✅ Piece 9 validated successfully!\n"},
      {bad, false, "❌ Piece 9 validation failed!\n"},
  };
  for (const Case& c : cases) {
    Piece p = NewPiece(9, c.hash, length);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(p.Validate());  // not complete: false and silent
    for (int64_t b = 0; b < 3; ++b) ASSERT_TRUE(p.SetBlock(b * kBlockSize, BlockOf(data, b * kBlockSize)));
    EXPECT_EQ(p.Validate(), c.want);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Piece 9 validation - Expected: " + common::HexString(c.hash) +
                  ", Got: " + common::HexString(good) + "\n" + c.lastLine);
  }
}

TEST(PieceTest, ResetDropsEverything) {
  const auto data = Content(2 * kBlockSize);
  Piece p = NewPiece(1, Sha1(data), 2 * kBlockSize);
  ASSERT_TRUE(p.SetBlock(0, BlockOf(data, 0)));
  ASSERT_TRUE(p.SetBlock(kBlockSize, BlockOf(data, kBlockSize)));
  ASSERT_TRUE(p.Complete);
  p.Reset();
  EXPECT_FALSE(p.Complete);
  EXPECT_FALSE(p.IsComplete());
  EXPECT_FALSE(p.HasData());
  EXPECT_EQ(p.GetMissingBlocks().size(), 2u);
  EXPECT_TRUE(p.GetBlock(0).Data.empty());
  // A block stored after the reset lands in a fresh zero-filled buffer.
  ASSERT_TRUE(p.SetBlock(kBlockSize, BlockOf(data, kBlockSize)));
  EXPECT_TRUE(std::all_of(p.GetData().begin(), p.GetData().begin() + kBlockSize, [](uint8_t x) { return x == 0; }));
}

}  // namespace
}  // namespace pieces
