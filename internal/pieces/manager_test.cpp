#include "internal/pieces/manager.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/common/console.hpp"
#include "internal/file/test_util.hpp"

namespace pieces {
namespace {

using file::testing::ReadFile;
using file::testing::TempDir;
using file::testing::WriteFile;
using namespace std::chrono_literals;

common::Bytes20 Sha1(std::span<const uint8_t> data) {
  common::Bytes20 d;
  EVP_Digest(data.data(), data.size(), d.data(), nullptr, EVP_sha1(), nullptr);
  return d;
}

// A single-file torrent "t" of known content, initialised in a temp dir.
struct Torrent {
  Torrent(int64_t pieceLength, int64_t totalLength, std::vector<int> corrupt = {}) : pieceLength(pieceLength) {
    content.resize(static_cast<size_t>(totalLength));
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<common::Bytes20> hashes;
    for (int64_t off = 0; off < totalLength; off += pieceLength) {
      hashes.push_back(Sha1(Piece(off)));
    }
    for (int i : corrupt) hashes[static_cast<size_t>(i)][0] ^= 1;
    manager = NewManager(hashes, pieceLength, totalLength, {{"t", totalLength, 0}}, dir.path());
    ::testing::internal::CaptureStdout();
    auto st = manager->Initialize();
    init = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st);
  }
  std::span<const uint8_t> Piece(int64_t off) const {
    const auto len = std::min<int64_t>(pieceLength, static_cast<int64_t>(content.size()) - off);
    return {content.data() + off, static_cast<size_t>(len)};
  }
  std::span<const uint8_t> Block(int64_t piece, int64_t begin) const {
    auto p = Piece(piece * pieceLength);
    return p.subspan(static_cast<size_t>(begin),
                     static_cast<size_t>(std::min<int64_t>(kBlockSize, static_cast<int64_t>(p.size()) - begin)));
  }
  // Feeds every block of the piece; returns the last call's status.
  common::Status FeedPiece(int64_t piece) {
    common::Status st;
    for (int64_t b = 0; b < static_cast<int64_t>(Piece(piece * pieceLength).size()); b += kBlockSize) {
      st = manager->HandlePieceMessage(piece, b, Block(piece, b));
    }
    return st;
  }

  TempDir dir;
  int64_t pieceLength;
  std::vector<uint8_t> content;
  std::unique_ptr<Manager> manager;
  std::string init;
};

TEST(ManagerTest, PieceLengths) {
  const int64_t pl = 2 * kBlockSize;
  struct Case {
    int64_t total;
    int64_t lastPieceBlocks;
    int64_t lastBlockLength;
  };
  const Case cases[] = {
      {4 * pl, 2, kBlockSize},
      {3 * pl + pl / 2, 1, kBlockSize},
      {3 * pl + 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    Torrent t(pl, c.total);
    EXPECT_EQ(t.init, "Initialized file structure in " + t.dir.path() +
                          "\nNo resume data found, starting fresh download\n");
    EXPECT_EQ(t.manager->GetTotalPieces(), 4);
    EXPECT_EQ(t.manager->GetMissingBlocks(0).size(), 2u);
    const auto last = t.manager->GetMissingBlocks(3);
    ASSERT_EQ(static_cast<int64_t>(last.size()), c.lastPieceBlocks);
    EXPECT_EQ(last.back().Length, c.lastBlockLength);
  }
}

TEST(ManagerTest, CompletedPieceOutputAndState) {
  Torrent t(2 * kBlockSize, 3 * kBlockSize);  // pieces of 2 blocks and 1 block
  const std::string hash0 = common::HexString(Sha1(t.Piece(0)));
  t.manager->MarkPieceAsPending(0);
  EXPECT_EQ(t.manager->GetPieceState(0), PieceState::Pending);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(t.manager->HandlePieceMessage(0, kBlockSize, t.Block(0, kBlockSize)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(t.manager->GetBufferedPieces(), 1);
  EXPECT_EQ(t.manager->GetDownloadSpeed(), 0);  // only verified pieces count

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(t.manager->HandlePieceMessage(0, 0, t.Block(0, 0)));
  const std::string path = t.dir.path() + "/t";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Piece 0 validation - Expected: " + hash0 + ", Got: " + hash0 + "\n"
            "✅ Piece 0 validated successfully!\n"
            "✅ Piece 0 validated successfully!\n"
            "Updated progress for file t: Added 32768 bytes, Total Written: 32768/49152\n"
            "Piece 0, Writing to t, fileOffset=0, dataOffset=32768, len=32768\n"
            "Wrote piece 0 to 1 files\n"
            "Piece 0 completed! Progress: 1/2 (50.0%)\n");
  EXPECT_EQ(t.manager->GetPieceState(0), PieceState::Complete);
  EXPECT_EQ(t.manager->GetDownloaded(), 1);
  EXPECT_DOUBLE_EQ(t.manager->GetProgress(), 50);
  EXPECT_GT(t.manager->GetDownloadSpeed(), 0);
  EXPECT_FALSE(t.manager->IsComplete());
  EXPECT_EQ(t.manager->GetCompletedPieces(), (std::unordered_map<int64_t, bool>{{0, true}}));
  EXPECT_TRUE(t.manager->GetMissingBlocks(0).empty());
  // The mask a caller reuses is emptied for a complete or unknown piece, so
  // nothing of an earlier piece is asked for again.
  std::vector<uint64_t> mask;
  EXPECT_EQ(t.manager->CopyMissingMask(1, mask), kBlockSize);
  EXPECT_EQ(mask, std::vector<uint64_t>{1});
  EXPECT_EQ(t.manager->CopyMissingMask(0, mask), 0);
  EXPECT_TRUE(mask.empty());
  mask.assign(1, 1);
  EXPECT_EQ(t.manager->CopyMissingMask(2, mask), 0);
  EXPECT_TRUE(mask.empty());
  // Written pieces give their memory back.
  EXPECT_EQ(t.manager->GetBufferedPieces(), 0);

  // A verified piece ignores further blocks silently and is never pending again.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(t.manager->HandlePieceMessage(0, 0, t.Block(0, 0)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  t.manager->MarkPieceAsPending(0);
  t.manager->ReleasePiece(0);
  EXPECT_EQ(t.manager->GetPieceState(0), PieceState::Complete);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(t.FeedPiece(1));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(t.manager->IsComplete());
  EXPECT_DOUBLE_EQ(t.manager->GetProgress(), 100);
  EXPECT_TRUE(t.manager->Close());
  EXPECT_EQ(ReadFile(path), std::string(t.content.begin(), t.content.end()));
}

TEST(ManagerTest, FailedVerificationResetsThePiece) {
  Torrent t(2 * kBlockSize, 4 * kBlockSize, {1});
  t.manager->MarkPieceAsPending(1);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(t.FeedPiece(1));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("❌ Piece 1 validation failed!\nPiece 1 failed validation, retrying...\n"), std::string::npos)
      << out;
  EXPECT_EQ(t.manager->GetPieceState(1), PieceState::Available);
  EXPECT_EQ(t.manager->GetMissingBlocks(1).size(), 2u);
  EXPECT_EQ(t.manager->GetBufferedPieces(), 0);
  EXPECT_EQ(t.manager->GetDownloaded(), 0);
}

TEST(ManagerTest, FailedWriteResetsThePiece) {
  Torrent t(kBlockSize, 2 * kBlockSize);
  std::filesystem::remove(t.dir.path() + "/t");
  t.manager->MarkPieceAsPending(0);
  ::testing::internal::CaptureStdout();
  auto st = t.FeedPiece(0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  const std::string cause = "failed to get file handle for " + t.dir.path() + "/t: ";
  EXPECT_EQ(st.error().Message().rfind("failed to write piece to file: " + cause, 0), 0u) << st.error().Message();
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_NE(out.find("❌ Failed to write piece 0 to file: " + cause), std::string::npos) << out;
  EXPECT_EQ(t.manager->GetPieceState(0), PieceState::Available);
  EXPECT_EQ(t.manager->GetMissingBlocks(0).size(), 1u);
  EXPECT_EQ(t.manager->GetDownloaded(), 0);
  EXPECT_EQ(t.manager->GetDownloadSpeed(), 0);
  EXPECT_EQ(t.manager->GetBufferedPieces(), 0);
}

// A piece completed before the disk failed, and finished after, is not
// tried on it: it ends with the first failure, which names its piece.
TEST(ManagerTest, PieceWaitingWhenTheDiskFailedIsNotWritten) {
  Torrent t(kBlockSize, 2 * kBlockSize);
  ::testing::internal::CaptureStdout();
  auto first = t.manager->StoreBlock(0, 0, t.Block(0, 0));
  auto second = t.manager->StoreBlock(1, 0, t.Block(1, 0));
  ASSERT_TRUE(first && first->Completed && second && second->Completed);
  std::filesystem::remove(t.dir.path() + "/t");
  auto failed = t.manager->FinishPiece(std::move(*first->Completed));
  WriteFile(t.dir.path() + "/t", "");  // a disk that would take the next write
  auto skipped = t.manager->FinishPiece(std::move(*second->Completed));
  // The loop's part of each verdict.
  t.manager->SettlePiece(0, false);
  t.manager->SettlePiece(1, false);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().Message(), failed.error().Message());
  EXPECT_EQ(t.manager->GetStorageErrorPiece(), 0);
  EXPECT_EQ(std::filesystem::file_size(t.dir.path() + "/t"), 0u);
  EXPECT_EQ(t.manager->GetPieceState(1), PieceState::Available);
}

// A completed piece is the worker's until its verdict is settled: it stays
// verifying, uncounted and not handed out, however FinishPiece went; only
// SettlePiece makes it complete or available again, once.
TEST(ManagerTest, VerdictTakesEffectOnceSettled) {
  struct Case {
    const char* name;
    bool damaged;
    PieceState settled;
    int64_t downloaded;
    size_t missing;
  };
  const Case cases[] = {
      {"verified", false, PieceState::Complete, 1, 0},
      {"failed", true, PieceState::Available, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torrent t(2 * kBlockSize, 4 * kBlockSize, c.damaged ? std::vector<int>{1} : std::vector<int>{});
    ::testing::internal::CaptureStdout();
    t.manager->MarkPieceAsPending(1);
    ASSERT_TRUE(t.manager->StoreBlock(1, 0, t.Block(1, 0), 2));
    auto last = t.manager->StoreBlock(1, kBlockSize, t.Block(1, kBlockSize), 3);
    ASSERT_TRUE(last && last->Completed);
    auto verdict = t.manager->FinishPiece(*last->Completed);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, !c.damaged);
    EXPECT_EQ(t.manager->GetPieceState(1), PieceState::Verifying);
    EXPECT_EQ(t.manager->GetDownloaded(), 0);
    EXPECT_TRUE(t.manager->GetMissingBlocks(1).empty());
    const std::string worker = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(worker.find("completed!"), std::string::npos) << worker;

    ::testing::internal::CaptureStdout();
    t.manager->SettlePiece(1, *verdict);
    t.manager->GiveBack(std::move(*last->Completed));
    t.manager->SettlePiece(1, !*verdict);  // a second verdict changes nothing
    const std::string loop = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.manager->GetPieceState(1), c.settled);
    EXPECT_EQ(t.manager->GetDownloaded(), c.downloaded);
    EXPECT_EQ(t.manager->GetMissingBlocks(1).size(), c.missing);
    EXPECT_EQ(t.manager->GetBufferedPieces(), 0);
    EXPECT_EQ(loop, c.damaged ? "" : "Piece 1 completed! Progress: 1/2 (50.0%)\n");

    // The piece's memory serves the next one, whose bytes are its own.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(t.FeedPiece(0));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.manager->GetPieceState(0), PieceState::Complete);
  }
}

// Whether a peer has a piece we lack, from its bitfield: only pieces that
// exist count, bits past the last piece (in the last byte) do not.
TEST(ManagerTest, LacksAnyOfCountsOnlyRealPieces) {
  Torrent t(kBlockSize, 3 * kBlockSize);  // three pieces: bits 0x80, 0x40, 0x20 of one byte
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(t.FeedPiece(0));
  ASSERT_TRUE(t.FeedPiece(2));
  ::testing::internal::GetCapturedStdout();
  const struct {
    uint8_t byte;
    bool lacks;
  } cases[] = {{0x80, false}, {0xA0, false}, {0x40, true}, {0x1F, false}, {0xFF, true}, {0x00, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(t.manager->LacksAnyOf({c.byte}), c.lacks);
  }
  EXPECT_FALSE(t.manager->LacksAnyOf({}));
}

TEST(ManagerTest, RejectedBlocks) {
  Torrent t(2 * kBlockSize, 4 * kBlockSize);
  std::vector<uint8_t> block(kBlockSize);
  struct Case {
    int64_t piece, begin;
    std::string want;
  };
  const Case cases[] = {
      {2, 0, "invalid piece index: 2"},
      {-1, 0, "invalid piece index: -1"},
      {0, 100, "failed to set block: block begin mismatch: expected 0, got 100"},
      {0, 2 * kBlockSize, "failed to set block: block index out of range: 2"},
  };
  for (const Case& c : cases) {
    auto st = t.manager->HandlePieceMessage(c.piece, c.begin, block);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_EQ(t.manager->GetBufferedPieces(), 0);
}

TEST(ManagerTest, PendingAndRelease) {
  Torrent t(2 * kBlockSize, 4 * kBlockSize);
  t.manager->MarkPieceAsPending(0);
  t.manager->MarkPieceAsPending(0);
  t.manager->MarkPieceAsPending(5);  // out of range: ignored
  ASSERT_TRUE(t.manager->HandlePieceMessage(0, 0, t.Block(0, 0)));
  t.manager->ReleasePiece(0);
  // Released: selectable again, the stored block kept.
  EXPECT_EQ(t.manager->GetPieceState(0), PieceState::Available);
  const auto missing = t.manager->GetMissingBlocks(0);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Begin, kBlockSize);
  EXPECT_EQ(t.manager->GetAvailablePieces({0xC0}), (std::vector<int64_t>{0, 1}));
  t.manager->MarkPieceAsPending(1);
  EXPECT_EQ(t.manager->GetAvailablePieces({0xC0}), (std::vector<int64_t>{0}));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(t.manager->HandlePieceMessage(0, kBlockSize, t.Block(0, kBlockSize)));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.manager->GetPieceState(0), PieceState::Complete);
  EXPECT_TRUE(t.manager->GetAvailablePieces({0xC0}).empty());
}

// A run that nobody fetches stops at a pending, complete, partial or
// unwanted piece, and across machine words only at the end.
TEST(ManagerTest, FirstFreeRun) {
  Torrent t(2 * kBlockSize, 150 * 2 * kBlockSize);
  std::vector<bool> wanted(150, true);
  wanted[10] = false;
  t.manager->SetWantedPieces(wanted);
  t.manager->MarkPieceAsPending(3);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(t.FeedPiece(5));
  ::testing::internal::GetCapturedStdout();
  t.manager->MarkPieceAsPending(7);
  ASSERT_TRUE(t.manager->HandlePieceMessage(7, 0, t.Block(7, 0)));
  t.manager->ReleasePiece(7);
  const struct {
    int64_t from, most;
    std::pair<int64_t, int64_t> run;
  } cases[] = {
      {0, 100, {0, 3}}, {3, 2, {4, 1}},      {5, 100, {6, 1}},     {8, 1, {8, 1}},
      {8, 100, {8, 2}}, {10, 200, {11, 139}}, {60, 10, {60, 10}},  {149, 5, {149, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.manager->FirstFreeRun(c.from, c.most), c.run) << c.from << " " << c.most;
  }
  for (int64_t i = 11; i < 150; ++i) t.manager->MarkPieceAsPending(i);
  EXPECT_EQ(t.manager->FirstFreeRun(8, 10).second, 2);
  EXPECT_EQ(t.manager->FirstFreeRun(11, 10).second, 0);
}

// With a choice of pieces the others are never offered nor stored, and every
// count is of the chosen ones: the end comes when they alone are verified.
TEST(ManagerTest, OnlyTheWantedPiecesAreFetchedAndCounted) {
  constexpr int64_t kLast = 100;  // the fifth piece is short
  struct Case {
    std::string name;
    std::vector<bool> wanted;
    std::vector<int64_t> offered;  // of all five, by a peer that has every piece
    int64_t bytes;
  };
  const Case cases[] = {
      {"all, by default", {}, {0, 1, 2, 3, 4}, 4 * kBlockSize + kLast},
      {"two in the middle", {false, true, true, false, false}, {1, 2}, 2 * kBlockSize},
      {"the short last one", {false, false, false, false, true}, {4}, kLast},
      {"missing flags are false", {true}, {0}, kBlockSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torrent t(kBlockSize, 4 * kBlockSize + kLast);
    t.manager->SetWantedPieces(c.wanted);
    const auto wanted = static_cast<int64_t>(c.offered.size());
    EXPECT_EQ(t.manager->GetWantedCount(), wanted);
    EXPECT_EQ(t.manager->GetTotalPieces(), 5);
    EXPECT_EQ(t.manager->GetBytesLeft(), c.bytes);
    EXPECT_EQ(t.manager->GetAvailablePieces({0xF8}), c.offered);
    std::vector<uint64_t> words;
    t.manager->GetAvailableSet({0xF8}, words);
    uint64_t expected = 0;
    for (int64_t i : c.offered) expected |= uint64_t{1} << i;
    EXPECT_EQ(words, std::vector<uint64_t>{expected});

    // A piece not wanted: neither pending nor stored, nor a reason to be interested.
    ::testing::internal::CaptureStdout();
    for (int64_t i = 0; i < 5; ++i) {
      if (std::find(c.offered.begin(), c.offered.end(), i) != c.offered.end()) continue;
      t.manager->MarkPieceAsPending(i);
      EXPECT_TRUE(t.FeedPiece(i));
      EXPECT_EQ(t.manager->GetPieceState(i), PieceState::Available) << i;
      EXPECT_FALSE(t.manager->LacksAnyOf({static_cast<uint8_t>(0x80 >> i)})) << i;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(t.manager->GetDownloaded(), 0);
    EXPECT_EQ(t.manager->GetBufferedPieces(), 0);
    EXPECT_TRUE(t.manager->LacksAnyOf({0xF8}));

    ::testing::internal::CaptureStdout();
    for (int64_t i : c.offered) {
      EXPECT_FALSE(t.manager->IsComplete());
      t.manager->MarkPieceAsPending(i);
      ASSERT_TRUE(t.FeedPiece(i));
    }
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(fmt::format("Piece {} completed! Progress: {}/{} (100.0%)\n", c.offered.back(), wanted, wanted)),
              std::string::npos)
        << log;
    EXPECT_TRUE(t.manager->IsComplete());
    EXPECT_DOUBLE_EQ(t.manager->GetProgress(), 100);
    EXPECT_EQ(t.manager->GetBytesLeft(), 0);
    EXPECT_FALSE(t.manager->HasAvailablePieces());
    EXPECT_FALSE(t.manager->LacksAnyOf({0xF8}));
  }
}

TEST(ManagerTest, NoPieces) {
  Torrent t(kBlockSize, 0);
  EXPECT_EQ(t.manager->GetTotalPieces(), 0);
  EXPECT_EQ(t.manager->GetProgress(), 0);
  EXPECT_TRUE(t.manager->IsComplete());
  EXPECT_NE(t.manager->GetFileProgress(), nullptr);
}

TEST(ManagerTest, PeerHasPiece) {
  struct Case {
    int64_t index;
    std::vector<uint8_t> bitfield;
    bool want;
  };
  const Case cases[] = {
      {9, {0x00, 0x40}, true},  {9, {0xFF, 0xBF}, false}, {0, {0x80}, true},
      {7, {0x01}, true},        {8, {0xFF}, false},       {16, {0xFF, 0xFF}, false},
      {0, {}, false},           {-1, {0xFF}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Manager::peerHasPiece(c.index, c.bitfield), c.want) << c.index;
  }
}

// A completed piece names the senders of the blocks it holds, and only
// those: not a duplicate's sender, not the senders of a failed attempt, not
// those of blocks a trimmed partial piece let go.
TEST(ManagerTest, ACompletedPieceNamesTheSendersOfItsBlocks) {
  const int64_t pl = 3 * kBlockSize;
  struct Case {
    const char* name;
    std::function<void(Torrent&)> before;  // then piece 0 is completed by sender 5
    std::vector<SenderId> senders;
  };
  const auto store = [](Torrent& t, int64_t piece, int64_t b, SenderId from) {
    ASSERT_TRUE(t.manager->StoreBlock(piece, b * kBlockSize, t.Block(piece, b * kBlockSize), from));
  };
  const Case cases[] = {
      {"its blocks' senders, once each", [&](Torrent& t) {
         store(t, 0, 0, 2);
         store(t, 0, 2, 2);
         store(t, 0, 0, 9);  // a duplicate
       }, {2, 5}},
      {"a failed attempt's senders are not named again", [&](Torrent& t) {
         for (int64_t b = 0; b < 3; ++b) {
           auto stored = t.manager->StoreBlock(0, b * kBlockSize, std::vector<uint8_t>(kBlockSize, 0), 3);
           ASSERT_TRUE(stored);
           if (stored->Completed) {
             EXPECT_EQ(stored->Completed->Senders, std::vector<SenderId>{3});
             auto verdict = t.manager->FinishPiece(*stored->Completed);
             EXPECT_TRUE(verdict && !*verdict);
             // Settled, and its list of senders kept for the next piece.
             t.manager->SettlePiece(0, false);
             t.manager->GiveBack(std::move(*stored->Completed));
           }
         }
       }, {5}},
      {"a trimmed partial piece lets its senders go", [&](Torrent& t) {
         t.manager->SetMaxPartialPieces(1);
         store(t, 0, 0, 2);
         store(t, 1, 0, 4);  // partial too: piece 0, the older, is trimmed
         EXPECT_EQ(t.manager->GetMissingBlocks(0).size(), 3u);
       }, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torrent t(pl, 2 * pl);
    ::testing::internal::CaptureStdout();
    c.before(t);
    std::optional<CompletedPiece> done;
    for (int64_t b = 0; b < 3; ++b) {
      auto stored = t.manager->StoreBlock(0, b * kBlockSize, t.Block(0, b * kBlockSize), 5);
      ASSERT_TRUE(stored);
      if (stored->Completed) done = std::move(stored->Completed);
    }
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Senders, c.senders);
  }
}

// Standard output stalls (a pager, Ctrl+S) on a line the manager says: no
// other task's store or query waits for it, and the line is still written,
// once, after the lock is released.
TEST(ManagerTest, StalledOutputHoldsUpNoStore) {
  const std::vector<uint8_t> block(kBlockSize, 7);
  struct Case {
    const char* name;
    std::function<void(Manager&)> before;   // with standard output captured
    std::function<void(Manager&)> stalled;  // says the line
    std::function<std::string(const std::string& dir)> want;
  };
  const Case cases[] = {
      {"a duplicate block",
       [&](Manager& m) {
         ASSERT_TRUE(m.Initialize());
         ASSERT_TRUE(m.StoreBlock(0, 0, block));
       },
       [&](Manager& m) { EXPECT_TRUE(m.StoreBlock(0, 0, block, 3)); },
       [](const std::string&) { return std::string("⚠️  Duplicate block: piece 0, block 0, skipping\n"); }},
      {"a fresh start", [](Manager&) {}, [](Manager& m) { EXPECT_TRUE(m.Initialize()); },
       [](const std::string& dir) {
         return "Initialized file structure in " + dir + "\nNo resume data found, starting fresh download\n";
       }},
      {"a resumed start", [](Manager&) {}, [](Manager& m) { EXPECT_TRUE(m.InitializeFromDisk()); },
       [](const std::string& dir) { return "Initialized file structure in " + dir + "\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto manager = NewManager(std::vector<common::Bytes20>(2), 2 * kBlockSize, 4 * kBlockSize,
                              {{"t", 4 * kBlockSize, 0}}, dir.path());
    ::testing::internal::CaptureStdout();
    c.before(*manager);
    ::testing::internal::GetCapturedStdout();

    std::mutex mu;
    std::condition_variable cv;
    bool stalled = false, released = false;
    std::string out;
    common::SetOutForTesting([&](std::string_view text) {
      std::unique_lock lock(mu);
      out += text;
      stalled = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    });
    std::thread saying([&] { c.stalled(*manager); });
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return stalled; })) << "nothing was said";
    }
    // Released only once the other task is through (or has surely waited
    // too long): it must not need the stalled output.
    auto other = std::async(std::launch::async, [&] {
      EXPECT_TRUE(manager->StoreBlock(1, kBlockSize, block, 4));
      EXPECT_EQ(manager->GetMissingBlocks(1).size(), 1u);
    });
    EXPECT_EQ(other.wait_for(10s), std::future_status::ready) << "a store waited on standard output";
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    saying.join();
    other.get();
    common::SetOutForTesting(nullptr);
    EXPECT_EQ(out, c.want(dir.path()));
  }
}

}  // namespace
}  // namespace pieces
