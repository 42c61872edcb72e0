#include "internal/pieces/piece.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
  // A block stored after the reset starts the piece over: the first block
  // stays missing, and only the pair of them completes it again.
  ASSERT_TRUE(p.SetBlock(kBlockSize, BlockOf(data, kBlockSize)));
  EXPECT_FALSE(p.IsComplete());
  EXPECT_TRUE(p.GetBlock(0).Data.empty());
  ASSERT_EQ(p.GetMissingBlocks().size(), 1u);
  ASSERT_TRUE(p.SetBlock(0, BlockOf(data, 0)));
  EXPECT_TRUE(p.Validate());
}

// The piece buffer is not zeroed, and freed buffers are reused: whatever a
// reused buffer held must never reach the hash. Blocks arrive in any order
// with rejected ones among them (out of range, misaligned, short); the
// piece completes only with its last block and then holds exactly the data.
TEST(PieceTest, AssembledWholeInAReusedBuffer) {
  struct Case {
    const char* name;
    int64_t length;
    std::vector<int64_t> order;  // block indexes, as they arrive
    // Where the blocks sit in the bytes they arrive in: a frame's payload
    // starts 13 bytes into it, at no alignment.
    std::size_t offset = 0;
  };
  const Case cases[] = {
      {"descending", 4 * kBlockSize, {3, 2, 1, 0}},
      {"short last block first", 3 * kBlockSize + 5, {3, 0, 2, 1}},
      {"one short block", 777, {0}},
      {"many blocks, interleaved", 70 * kBlockSize, {}},
      {"blocks at an odd offset", 2 * kBlockSize + 100, {2, 0, 1}, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> order = c.order;
    if (order.empty()) {
      for (int64_t i = 0; i < 70; i += 2) order.push_back(i);
      for (int64_t i = 69; i > 0; i -= 2) order.push_back(i);
    }
    {
      // Leaves a dirty buffer of the piece's padded size in the pool.
      auto dirty = common::BufferView::AllocatePageAlignedUninitialized(static_cast<size_t>(c.length));
      std::memset(dirty.mutableData(), 0xA5, dirty.size());
    }
    const auto data = Content(c.length, 9);
    std::vector<uint8_t> arrived(c.offset, 0xEE);
    arrived.insert(arrived.end(), data.begin(), data.end());
    const std::span<const uint8_t> from = std::span<const uint8_t>(arrived).subspan(c.offset);
    Piece p = NewPiece(2, Sha1(data), c.length);
    const std::vector<uint8_t> junk(kBlockSize, 0x5A);
    for (size_t k = 0; k < order.size(); ++k) {
      ASSERT_FALSE(p.IsComplete());
      EXPECT_FALSE(p.SetBlock(p.NumBlocks() * kBlockSize, junk));           // past the end
      EXPECT_FALSE(p.SetBlock(order[k] * kBlockSize + 1, junk));            // misaligned
      EXPECT_FALSE(p.SetBlock(order[k] * kBlockSize, std::span(junk).first(1)));  // short
      const int64_t begin = order[k] * kBlockSize;
      ASSERT_TRUE(p.SetBlock(begin, from.subspan(static_cast<size_t>(begin), BlockOf(data, begin).size())));
    }
    ASSERT_TRUE(p.IsComplete());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), p.GetData().begin(), p.GetData().end()));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(p.Validate());
    ::testing::internal::GetCapturedStdout();
  }
}

// The missing mask has one bit per block and none past the last: a stray
// bit would be asked for as a block that does not exist.
TEST(PieceTest, MissingMaskFollowsTheBlocks) {
  struct Case {
    int64_t blocks;
    std::vector<uint64_t> want;  // after storing blocks 0 and blocks - 1
  };
  const Case cases[] = {
      {1, {0}},
      {2, {0}},
      {3, {0b010}},
      {64, {~uint64_t{0} & ~uint64_t{1} & ~(uint64_t{1} << 63)}},
      {65, {~uint64_t{1}, 0}},
      {130, {~uint64_t{1}, ~uint64_t{0}, 0b01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    const int64_t length = c.blocks * kBlockSize - 3;  // a short last block
    Piece p = NewPiece(0, {}, length);
    const std::vector<uint8_t> block(kBlockSize, 1);
    ASSERT_TRUE(p.SetBlock(0, std::span(block).first(static_cast<size_t>(std::min(kBlockSize, length)))));
    if (c.blocks > 1) {
      ASSERT_TRUE(p.SetBlock((c.blocks - 1) * kBlockSize, std::span(block).first(kBlockSize - 3)));
    }
    const auto mask = p.MissingMask();
    EXPECT_EQ(std::vector<uint64_t>(mask.begin(), mask.end()), c.want);
    EXPECT_EQ(p.IsComplete(), c.blocks <= 2);
  }
}

// A piece's senders, step by step on a piece of three blocks (the last
// short).
TEST(PieceTest, Senders) {
  const int64_t length = 2 * kBlockSize + 100;
  const std::vector<uint8_t> block(kBlockSize, 1);
  const auto store = [&](Piece& p, int64_t b, SenderId from) {
    const size_t size = b == 2 ? 100 : kBlockSize;
    ASSERT_TRUE(p.SetBlock(b * kBlockSize, std::span(block).first(size), from));
  };
  struct Case {
    const char* name;
    std::function<void(Piece&)> steps;
    uint64_t missing;
    std::vector<SenderId> senders;
  };
  const Case cases[] = {
      {"senders are named once each, ascending",
       [&](Piece& p) {
         store(p, 0, 7);
         store(p, 1, 3);
         store(p, 2, 7);
       },
       0, {3, 7}},
      {"a duplicate keeps its first sender; nobody known is no sender",
       [&](Piece& p) {
         store(p, 0, 5);
         store(p, 0, 9);
         store(p, 1, kUnknownSender);
       },
       0b100, {5}},
      {"a reset drops the senders",
       [&](Piece& p) {
         store(p, 0, 2);
         p.Reset();
       },
       0b111, {}},
      {"released blocks take their senders along",
       [&](Piece& p) {
         store(p, 0, 2);
         p.ReleaseData();
       },
       0b110, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Piece p = NewPiece(0, {}, length);
    ::testing::internal::CaptureStdout();
    c.steps(p);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<uint64_t>(p.MissingMask().begin(), p.MissingMask().end()), std::vector<uint64_t>{c.missing});
    EXPECT_EQ(p.Senders(), c.senders);
  }
}

// A renewed piece is the fresh piece of its new index and length, whatever
// the old one held: no block, sender or mask word of it is left.
TEST(PieceTest, RenewStartsAFreshPiece) {
  Piece p = NewPiece(1, {}, 65 * kBlockSize);  // two mask words
  const std::vector<uint8_t> block(kBlockSize, 1);
  ASSERT_TRUE(p.SetBlock(64 * kBlockSize, block, 7));

  const std::vector<uint8_t> data = Content(kBlockSize + 1);
  p.Renew(5, Sha1(data), kBlockSize + 1);
  EXPECT_EQ(p.Index, 5);
  EXPECT_EQ(p.Length, kBlockSize + 1);
  EXPECT_EQ(p.NumBlocks(), 2);
  EXPECT_EQ(std::vector<uint64_t>(p.MissingMask().begin(), p.MissingMask().end()), std::vector<uint64_t>{0b11});
  EXPECT_FALSE(p.HasData());
  EXPECT_EQ(p.StoredBlocks(), 0);

  ASSERT_TRUE(p.SetBlock(0, BlockOf(data, 0), 2));
  ASSERT_TRUE(p.SetBlock(kBlockSize, BlockOf(data, kBlockSize), 3));
  EXPECT_EQ(p.Senders(), (std::vector<SenderId>{2, 3}));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(p.Validate());
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace pieces
