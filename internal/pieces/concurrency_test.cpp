// The manager and selector used as the download uses them: blocks stored,
// pieces chosen and verdicts settled on the network loop, while several
// workers verify and write completed pieces and another thread reads the
// progress.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/common/test_util.hpp"
#include "internal/file/test_util.hpp"
#include "internal/pieces/manager.hpp"
#include "internal/pieces/selector.hpp"

namespace pieces {
namespace {

using namespace std::chrono_literals;
using common::testing::OnLoop;

TEST(ConcurrencyTest, HandlersAndLoopDownloadEverything) {
  constexpr int64_t kPieces = 24, kPieceLength = 2 * kBlockSize, kTotal = kPieces * kPieceLength - 100;
  constexpr int kPeers = 4;
  std::vector<uint8_t> content(kTotal);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i ^ (i >> 9));
  std::vector<common::Bytes20> hashes(kPieces);
  for (int64_t p = 0; p < kPieces; ++p) {
    const int64_t len = std::min(kPieceLength, kTotal - p * kPieceLength);
    EVP_Digest(content.data() + p * kPieceLength, static_cast<size_t>(len), hashes[p].data(), nullptr,
               EVP_sha1(), nullptr);
  }
  file::testing::TempDir dir;
  auto manager = NewManager(hashes, kPieceLength, kTotal, {{"t", kTotal, 0}}, dir.path());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(manager->Initialize());

  std::atomic<int64_t> assigned[kPeers];
  for (auto& a : assigned) a = -1;
  std::atomic<bool> corruptOnce{true};
  const auto deadline = std::chrono::steady_clock::now() + 60s;

  std::vector<std::jthread> handlers;
  for (int p = 0; p < kPeers; ++p) {
    handlers.emplace_back([&, p] {
      while (!manager->IsComplete() && std::chrono::steady_clock::now() < deadline) {
        const int64_t piece = assigned[p].load();
        if (piece < 0) {
          std::this_thread::yield();
          continue;
        }
        // Stored on the loop; a piece it completes is finished here, off
        // the loop, as a storage worker does, and its verdict settled there.
        const auto deliver = [&](int64_t begin, const std::vector<uint8_t>& data) {
          auto stored = OnLoop([&] { return manager->StoreBlock(piece, begin, data); });
          ASSERT_TRUE(stored);
          if (!stored->Completed) return;
          auto verdict = manager->FinishPiece(*stored->Completed);
          EXPECT_TRUE(verdict);
          OnLoop([&] {
            manager->SettlePiece(piece, verdict && *verdict);
            manager->GiveBack(std::move(*stored->Completed));
          });
        };
        for (const Block& b : OnLoop([&] { return manager->GetMissingBlocks(piece); })) {
          std::vector<uint8_t> data(content.begin() + piece * kPieceLength + b.Begin,
                                    content.begin() + piece * kPieceLength + b.Begin + b.Length);
          if (piece == 5 && corruptOnce.exchange(false)) data[0] ^= 1;
          deliver(b.Begin, data);
          // Another peer's copy of a block it was never asked for.
          deliver(b.Begin, data);
        }
        if (OnLoop([&] { return manager->GetPieceState(piece); }) != PieceState::Pending) assigned[p] = -1;
      }
    });
  }

  PieceSelector selector(99);
  const std::vector<uint8_t> all((kPieces + 7) / 8, 0xFF);
  while (!manager->IsComplete() && std::chrono::steady_clock::now() < deadline) {
    OnLoop([&] {
      for (int p = 0; p < kPeers; ++p) {
        if (assigned[p] >= 0) continue;
        auto piece = selector.SelectPiece(*manager, all, manager->GetDownloaded() == 0);
        if (!piece) break;
        manager->MarkPieceAsPending(*piece);
        assigned[p] = *piece;
      }
    });
    manager->GetProgress();
    manager->GetFileProgress()->GetProgressSummary();
    std::this_thread::yield();
  }
  handlers.clear();
  ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(manager->IsComplete());
  EXPECT_FALSE(corruptOnce);
  EXPECT_EQ(OnLoop([&] { return manager->GetBufferedPieces(); }), 0);
  ASSERT_TRUE(manager->Close());
  EXPECT_EQ(file::testing::ReadFile(dir / "t"), std::string(content.begin(), content.end()));
}

}  // namespace
}  // namespace pieces
