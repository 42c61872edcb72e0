#include "internal/pieces/storage_stage.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <asio/post.hpp>

#include "internal/common/test_util.hpp"
#include "internal/file/test_util.hpp"

namespace pieces {
namespace {

using namespace std::chrono_literals;
using common::testing::OnLoop;
using file::testing::TempDir;

// A flush that blocks until released: the disk of a slow, durable write.
class BlockingFlush {
 public:
  file::FileOps Ops() {
    file::FileOps ops = file::SystemFileOps();
    ops.Fdatasync = [this, sys = ops.Fdatasync](int fd) {
      {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        --waiting_;
      }
      return sys(fd);
    };
    return ops;
  }
  // Waits until n flushes are blocked.
  bool WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

// Four one-block pieces of a single file "t".
struct Fixture {
  static constexpr int64_t kPieces = 4;
  explicit Fixture(file::FileOps ops) {
    content.resize(kPieces * kBlockSize);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + i / 97);
    std::vector<common::Bytes20> hashes(kPieces);
    for (int64_t i = 0; i < kPieces; ++i) {
      EVP_Digest(Block(i).data(), Block(i).size(), hashes[static_cast<size_t>(i)].data(), nullptr, EVP_sha1(),
                 nullptr);
    }
    const int64_t total = static_cast<int64_t>(content.size());
    manager = NewManager(hashes, kBlockSize, total, {{"t", total, 0}}, dir.path(), std::move(ops));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(manager->Initialize());
  }
  ~Fixture() {
    std::fflush(stdout);
    ::testing::internal::GetCapturedStdout();
  }
  std::span<const uint8_t> Block(int64_t piece) const {
    return {content.data() + piece * kBlockSize, static_cast<size_t>(kBlockSize)};
  }
  // The manager's state is the loop's: blocks are stored there.
  CompletedPiece Complete(int64_t piece) {
    auto stored = OnLoop([&] { return manager->StoreBlock(piece, 0, Block(piece)); });
    EXPECT_TRUE(stored && stored->Completed);
    return std::move(*stored->Completed);
  }
  // What the download does with a finished piece: its verdict is settled on
  // the loop, and then `then` runs there.
  StorageStage::OnFinished SettleOnLoop(std::function<void(int64_t, const common::Result<bool>&)> then) {
    return [this, then](CompletedPiece& piece, const common::Result<bool>& result) {
      asio::post(common::NetworkLoop(), [this, then, result, piece = std::move(piece)]() mutable {
        manager->SettlePiece(piece.Index, result && *result);
        const int64_t index = piece.Index;
        manager->GiveBack(std::move(piece));
        then(index, result);
      });
    };
  }

  TempDir dir;
  std::vector<uint8_t> content;
  std::unique_ptr<Manager> manager;
};

// While one piece's flush blocks, blocks of other pieces are still stored,
// and the flushing piece is not counted complete until its flush returns.
TEST(StorageStage, BlocksAreStoredWhileAPieceIsFlushed) {
  BlockingFlush disk;
  Fixture f(disk.Ops());
  std::promise<int64_t> finished;
  StorageStage stage(*f.manager, 1, 1, f.SettleOnLoop([&](int64_t index, const common::Result<bool>& r) {
    EXPECT_TRUE(r && *r);
    finished.set_value(index);
  }));
  CompletedPiece first = f.Complete(0);
  ASSERT_EQ(stage.TrySubmit(first), common::OfferStatus::Taken);
  ASSERT_TRUE(disk.WaitBlocked(1));

  auto other = f.manager->StoreBlock(1, 0, f.Block(1));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Completed) << "the block of piece 1 completed its piece";
  EXPECT_EQ(OnLoop([&] { return f.manager->GetPieceState(0); }), PieceState::Verifying);
  EXPECT_EQ(f.manager->GetDownloaded(), 0);
  EXPECT_EQ(f.manager->GetProgress(), 0);

  disk.Release();
  auto done = finished.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(OnLoop([&] { return f.manager->GetPieceState(0); }), PieceState::Complete);
  EXPECT_EQ(f.manager->GetDownloaded(), 1);
}

// With the task busy and the queue full, a piece is handed back (its
// intake waits) instead of taken, and the stage says when there is room
// again; once stopped, pieces are dropped.
TEST(StorageStage, WaitingPiecesAreBounded) {
  BlockingFlush disk;
  Fixture f(disk.Ops());
  std::atomic<int> finished{0};
  std::atomic<int> rooms{0};
  StorageStage stage(
      *f.manager, 1, 1, f.SettleOnLoop([&](int64_t, const common::Result<bool>&) { ++finished; }),
      [&] { ++rooms; });
  CompletedPiece first = f.Complete(0);
  ASSERT_EQ(stage.TrySubmit(first), common::OfferStatus::Taken);
  ASSERT_TRUE(disk.WaitBlocked(1));
  EXPECT_EQ(rooms, 1);
  CompletedPiece second = f.Complete(1);
  ASSERT_EQ(stage.TrySubmit(second), common::OfferStatus::Taken);  // waits in the queue
  CompletedPiece third = f.Complete(2);
  EXPECT_EQ(stage.TrySubmit(third), common::OfferStatus::Full);
  EXPECT_EQ(third.Index, 2);
  EXPECT_FALSE(third.Data.empty()) << "a piece handed back lost its bytes";
  EXPECT_EQ(stage.InFlight(), 2u);

  disk.Release();
  for (int i = 0; i < 500 && rooms < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rooms, 2);
  EXPECT_EQ(stage.TrySubmit(third), common::OfferStatus::Taken);
  for (int i = 0; i < 500 && finished < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(f.manager->GetDownloaded(), 3);

  stage.Stop();
  CompletedPiece late = f.Complete(3);
  EXPECT_EQ(stage.TrySubmit(late), common::OfferStatus::Closed);
  EXPECT_EQ(stage.InFlight(), 0u);
}

// Several tasks finish pieces side by side: while one flush of the file is
// under way another piece is written (the next flush covers it), and the
// "completed" lines count up without a gap or a step back.
TEST(StorageStage, PiecesFinishSideBySide) {
  BlockingFlush disk;
  Fixture f(disk.Ops());
  std::atomic<int> finished{0};
  StorageStage stage(*f.manager, 2, 2, f.SettleOnLoop([&](int64_t, const common::Result<bool>&) { ++finished; }));
  for (int64_t i = 0; i < Fixture::kPieces; ++i) {
    CompletedPiece piece = f.Complete(i);
    // The queue holds two: the next waits until a task has taken one.
    common::OfferStatus status;
    while ((status = stage.TrySubmit(piece)) == common::OfferStatus::Full) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(status, common::OfferStatus::Taken);
  }
  EXPECT_TRUE(disk.WaitBlocked(1));
  file::Progress* progress = f.manager->GetFileProgress();
  for (int i = 0; i < 500 && progress->GetWrittenBytes() < 2 * kBlockSize; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(progress->GetWrittenBytes(), 2 * kBlockSize);
  disk.Release();
  for (int i = 0; i < 500 && finished < Fixture::kPieces; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(f.manager->IsComplete());
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();  // the fixture releases it
  size_t at = 0;
  for (int n = 1; n <= Fixture::kPieces; ++n) {
    at = out.find(fmt::format("completed! Progress: {}/{} ", n, Fixture::kPieces), at);
    EXPECT_NE(at, std::string::npos) << n << "\n" << out;
  }
}

}  // namespace
}  // namespace pieces
