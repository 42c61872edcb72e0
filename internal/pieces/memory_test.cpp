// The manager's memory per piece, measured by counting every allocation of
// this program: a binary of its own, so no other test pays for the count.

#include <malloc.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "internal/file/test_util.hpp"
#include "internal/file/writer.hpp"
#include "internal/pieces/manager.hpp"

namespace {

// Heap bytes live in the process, as the allocator rounds them, and the
// allocations made so far.
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> allocations{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  liveBytes += static_cast<int64_t>(malloc_usable_size(p));
  ++allocations;
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// The other forms (nothrow, sized) reach these in the standard library.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace pieces {
namespace {

// A million pieces cost at most 64 bytes each of bookkeeping, before any
// block arrives and again once every piece has been in flight and let go.
TEST(ManagerMemory, BookkeepingPerPieceIsBounded) {
  constexpr int64_t kPieces = int64_t{1} << 20;
  // A one-byte second block: a block of every piece is cheap to store.
  constexpr int64_t kLength = kBlockSize + 1;
  constexpr int64_t kTotal = kPieces * kLength;
  const std::vector<file::FileInfo> files{{"t", kTotal, 0}};
  file::testing::TempDir dir;
  // The writer and its map of pieces to files are the file side's, measured
  // apart and left out.
  int64_t fileSide = 0;
  file::NewWriter(file::NewMapper(files, kLength, kTotal), dir.path()).reset();  // first-use statics
  {
    const int64_t before = liveBytes;
    auto w = file::NewWriter(file::NewMapper(files, kLength, kTotal), dir.path());
    fileSide = liveBytes - before;
  }

  const int64_t before = liveBytes;
  auto m = NewManager(std::vector<common::Bytes20>(kPieces), kLength, kTotal, files, dir.path());
  const auto perPiece = [&] {
    return static_cast<double>(liveBytes - before - fileSide + static_cast<int64_t>(sizeof(Manager))) / kPieces;
  };
  EXPECT_LE(perPiece(), 64);

  // Every piece chosen, half stored and released: nothing of that may stay
  // behind.
  std::vector<uint64_t> missing;
  const uint8_t tail = 7;
  for (int64_t i = 0; i < kPieces; ++i) {
    m->MarkPieceAsPending(i);
    ASSERT_EQ(m->CopyMissingMask(i, missing), kLength);
    ASSERT_TRUE(m->StoreBlock(i, kBlockSize, {&tail, 1}, 1));
    m->ReleasePiece(i);
  }
  EXPECT_LE(perPiece(), 64);
}

// Once as many pieces have been in flight at a time as now, choosing among
// others, taking them up, reading their missing blocks and handing them
// back allocates nothing.
TEST(ManagerMemory, RequestsOfFurtherPiecesAllocateNothing) {
  constexpr int64_t kPieces = 64;
  constexpr int64_t kLength = 3 * kBlockSize;
  file::testing::TempDir dir;
  auto m = NewManager(std::vector<common::Bytes20>(kPieces), kLength, kPieces * kLength,
                      {{"t", kPieces * kLength, 0}}, dir.path());
  const std::vector<uint8_t> bitfield(kPieces / 8, 0xFF);
  std::vector<uint64_t> missing, set;
  // Up to 8 pieces in flight at a time; the first round warms up.
  const auto round = [&](int64_t first) {
    for (int64_t i = first; i < first + 8; ++i) {
      m->GetAvailableSet(bitfield, set);
      m->MarkPieceAsPending(i);
      EXPECT_EQ(m->CopyMissingMask(i, missing), kLength);
    }
    for (int64_t i = first; i < first + 8; ++i) m->ReleasePiece(i);
  };
  round(0);
  const int64_t before = allocations;
  for (int64_t first = 8; first < kPieces; first += 8) round(first);
  EXPECT_EQ(allocations - before, 0);
}

// A block's path on the loop, once as many pieces have been in flight as
// now: storing blocks, completing pieces, settling their verdicts (passed
// or failed) and taking their memory back allocates nothing. Only the
// worker's part, hashing and writing, is left out of the count.
TEST(ManagerMemory, StoringBlocksAllocatesNothingOnceWarm) {
  constexpr int64_t kPieces = 64;
  constexpr int64_t kLength = 3 * kBlockSize;
  std::vector<uint8_t> content(static_cast<size_t>(kPieces * kLength));
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 + i / 4099);
  std::vector<common::Bytes20> hashes(kPieces);
  for (int64_t i = 0; i < kPieces; ++i) {
    EVP_Digest(content.data() + i * kLength, kLength, hashes[static_cast<size_t>(i)].data(), nullptr, EVP_sha1(),
               nullptr);
  }
  file::testing::TempDir dir;
  auto m = NewManager(hashes, kLength, kPieces * kLength, {{"t", kPieces * kLength, 0}}, dir.path());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m->Initialize());
  int64_t counted = 0;
  // Eight pieces at a time, from four senders; every other round's first
  // piece arrives damaged, fails and is fetched again.
  const auto round = [&](int64_t first) {
    for (int64_t i = first; i < first + 8; ++i) {
      for (bool damaged : {first % 16 == 0 && i == first, false}) {
        m->MarkPieceAsPending(i);
        std::optional<CompletedPiece> done;
        for (int64_t b = 0; b < kLength; b += kBlockSize) {
          std::span<const uint8_t> block(content.data() + i * kLength + b, kBlockSize);
          std::vector<uint8_t> spoiled;
          if (damaged) spoiled.assign(block.size(), 0);  // made before the count
          const int64_t before = allocations;
          auto stored = m->StoreBlock(i, b, damaged ? std::span<const uint8_t>(spoiled) : block,
                                      static_cast<SenderId>(1 + b / kBlockSize % 4));
          counted += allocations - before;
          ASSERT_TRUE(stored);
          if (stored->Completed) done = std::move(stored->Completed);
        }
        ASSERT_TRUE(done);
        auto verdict = m->FinishPiece(*done);
        ASSERT_TRUE(verdict);
        ASSERT_EQ(*verdict, !damaged);
        const int64_t before = allocations;
        m->SettlePiece(i, *verdict);
        m->GiveBack(std::move(*done));
        counted += allocations - before;
        if (!damaged) break;
      }
    }
  };
  round(0);  // warms up
  counted = 0;
  for (int64_t first = 8; first < kPieces; first += 8) round(first);
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(counted, 0);
  EXPECT_TRUE(m->IsComplete());
}

}  // namespace
}  // namespace pieces
