#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/mutex.hpp"
#include "internal/common/result.hpp"
#include "internal/file/mapper.hpp"
#include "internal/file/progress.hpp"
#include "internal/file/writer.hpp"
#include "internal/pieces/checker.hpp"
#include "internal/pieces/piece.hpp"

namespace pieces {

enum class PieceState { Available, Pending, Verifying, Complete };

// A piece whose every block is stored, handed out of the manager to be
// verified and stored by FinishPiece, and given back with GiveBack.
struct CompletedPiece {
  int64_t Index = -1;
  common::Bytes20 Hash{};
  common::BufferView Data;
  // The known senders of its blocks (Piece::Senders): whom a failed
  // verification blames. Its memory comes from the manager and goes back
  // there with GiveBack.
  std::vector<SenderId> Senders;
};

// What storing one block did.
struct StoredBlock {
  bool Fresh = false;  // the block was missing and is stored now
  std::optional<CompletedPiece> Completed;  // the block completed its piece
};

// Owns every piece, the pending and complete sets and the writer: what each
// piece holds (its stored blocks and who sent each). Who is asked for which
// block is the scheduler's. A piece costs its hash and a few bits until a
// block of it is stored: only then does it get a Piece, which it gives up
// once written or let go of.
//
// The pieces and every set are the network loop's, with no lock: all but
// the calls below marked "any thread" run there (or, before the download
// starts and in tests, on the one thread that uses the manager). A block's
// path takes no lock and, once warm, allocates nothing: pieces, their
// buffers and their senders' lists come from free lists of the loop's.
// A completed piece goes to a storage worker, whose FinishPiece hashes,
// writes and flushes it and touches none of the loop's state; the loop
// then settles the verdict (SettlePiece) and takes the memory back
// (GiveBack). What other threads read, the counts of verified pieces and
// bytes, the loop publishes in atomics.
class Manager {
 public:
  // ops: the writer's file operations (a seam for tests).
  Manager(std::vector<common::Bytes20> hashes, int64_t pieceLength, int64_t totalLength,
          std::vector<file::FileInfo> files, std::string outputDir, file::FileOps ops = file::SystemFileOps());

  // Fetches only the pieces flagged (one flag per piece; missing flags are
  // false; empty: all). Once, before InitializeFromDisk, any block and the
  // download's start. The others are never offered, stored or checked, and
  // every count below (progress, completion, bytes left) is of the wanted
  // pieces alone.
  void SetWantedPieces(const std::vector<bool>& wanted);

  // Creates the output files (once, before any block arrives). Does nothing
  // after a successful InitializeFromDisk.
  common::Status Initialize();
  // Instead of Initialize, to continue an earlier run, before the download
  // starts: keeps the output files (file::InitMode::Keep), checks every
  // wanted piece on disk (CheckPieces) and records the good ones as complete, in
  // every count but the download speed. Returns how many were found.
  common::Result<int64_t> InitializeFromDisk(const CheckOptions& options = {},
                                             const CheckCallback& onProgress = {});
  // Stores one received block (the bytes are copied); verifies and writes the
  // piece when it is the last missing block, on the caller's thread:
  // StoreBlock, FinishPiece, SettlePiece and GiveBack.
  common::Status HandlePieceMessage(int64_t pieceIndex, int64_t begin, std::span<const uint8_t> data);
  // Stores one received block (the bytes are copied) as sent by `sender`.
  // When it completes its piece, the piece's buffer and senders are handed
  // back for FinishPiece and the piece counts as verifying (pending, no block
  // missing) until its verdict is settled.
  common::Result<StoredBlock> StoreBlock(int64_t pieceIndex, int64_t begin, std::span<const uint8_t> data,
                                         SenderId sender = kUnknownSender);
  // Any thread (a storage worker): verifies a completed piece and writes
  // and flushes it. True once it is on disk, false after a failed
  // verification. A failed write is returned, and so is that first error,
  // untried, for every piece finished after it; from then on no block is
  // stored. Pieces may be finished on several workers at once.
  common::Result<bool> FinishPiece(const CompletedPiece& piece);
  // Once FinishPiece returned for the piece: a verified piece is complete
  // and counted; any other (failed, or refused after a storage error) is to
  // be fetched again from scratch. Nothing for a piece that is not verifying.
  void SettlePiece(int64_t index, bool verified);
  // A piece back from FinishPiece: its buffer and its senders' memory are
  // kept for the next pieces. No view of its bytes may be left elsewhere.
  void GiveBack(CompletedPiece&& piece);

  // Any thread, from the published counts.
  double GetProgress() const;  // percent of the wanted pieces verified and written
  bool IsComplete() const;
  // Bytes verified this run per second since construction; pieces found on
  // disk do not count. Any thread.
  double GetDownloadSpeed() const;
  // The wanted pieces' length less the verified pieces' bytes (the
  // tracker's "left").
  // Any thread.
  int64_t GetBytesLeft() const;
  std::unordered_map<int64_t, bool> GetCompletedPieces() const;
  // Assigns a piece to a peer; no effect on a complete or out-of-range piece.
  void MarkPieceAsPending(int64_t index);
  // A pending piece becomes selectable again; its stored blocks are kept,
  // and it is preferred by the piece selector. At most SetMaxPartialPieces
  // such pieces keep their blocks: beyond that the one released longest ago
  // lets them go. Without keepBlocks, they go at once.
  void ReleasePiece(int64_t index, bool keepBlocks = true);
  void SetMaxPartialPieces(int64_t n);
  // Available for an out-of-range index.
  PieceState GetPieceState(int64_t index) const;
  // Copies; empty for a complete or out-of-range piece.
  std::vector<Block> GetMissingBlocks(int64_t index) const;
  // The piece's missing blocks as a bitmask (Piece::MissingMask), copied
  // into a mask whose capacity is kept: a caller that reuses it allocates
  // nothing. Returns the piece's length; 0 and an empty mask for a complete
  // or out-of-range piece.
  int64_t CopyMissingMask(int64_t index, std::vector<uint64_t>& missing) const;
  // Whether the block at `begin` is still to be stored: its piece is wanted
  // and not complete, and lacks it.
  bool BlockMissing(int64_t index, int64_t begin) const;
  // Some wanted piece is neither complete nor pending.
  bool HasAvailablePieces() const;
  // The first run of consecutive pieces from `from` on, at most `most` of
  // them, that nobody fetches: wanted, available and holding no stored
  // block (a partial piece is left to the peers that finish such pieces
  // first). {first, count}; count is 0 when there is none.
  std::pair<int64_t, int64_t> FirstFreeRun(int64_t from, int64_t most) const;
  // The pending pieces, ascending.
  std::vector<int64_t> GetPendingPieces() const;
  // Whether the bitfield has a wanted piece that is not complete; one pass, no copy of the complete set.
  bool LacksAnyOf(const std::vector<uint8_t>& bitfield) const;
  // The first failure to write a verified piece, once there was one. From
  // then on no block is stored: the disk will not take more. Any thread.
  std::optional<common::Error> GetStorageError() const;
  // The piece whose write failed first, once one did. Any thread.
  std::optional<int64_t> GetStorageErrorPiece() const;
  // The same as a bitset: bit i % 64 of word i / 64 stands for piece i. One
  // pass over machine words, for the piece selector.
  // Written into `out`, whose memory is reused: a choice of a piece
  // allocates nothing the size of the torrent.
  void GetAvailableSet(const std::vector<uint8_t>& bitfield, std::vector<uint64_t>& out) const;
  // Of those, the ones with stored blocks (released part-way); false, and
  // `out` unspecified, when no piece has any.
  bool GetPartialSet(const std::vector<uint8_t>& bitfield, std::vector<uint64_t>& out) const;
  // Wanted pieces the peer offers that are neither complete nor pending, ascending
  // (for the piece selector).
  std::vector<int64_t> GetAvailablePieces(const std::vector<uint8_t>& bitfield) const;
  // Any thread, once no worker writes any more.
  common::Status Close();

  // Any thread.
  int64_t GetDownloaded() const { return downloaded_.load(std::memory_order_acquire); }
  // Number of pieces holding a buffer (blocks stored, not yet written).
  int64_t GetBufferedPieces() const;
  int64_t GetTotalPieces() const { return totalPieces_; }
  // The pieces to fetch: all of them unless SetWantedPieces chose. Any thread.
  int64_t GetWantedCount() const { return wantedCount_.load(std::memory_order_relaxed); }
  // The storage: claimed and checked before the files are created.
  file::Writer& GetWriter() const { return *fileWriter_; }
  // The writer's progress tracker, or nullptr without a writer. Any thread.
  file::Progress* GetFileProgress() const;

  // Bit (7 - index%8) of byte index/8; false past the end or when empty.
  static bool peerHasPiece(int64_t index, const std::vector<uint8_t>& bitfield);

 private:
  bool isPieceAvailable(int64_t index, const std::vector<uint8_t>& bitfield) const;
  void setAvailable(int64_t index, bool available);
  void setPending(int64_t index, bool pending);
  void setVerifying(int64_t index, bool verifying);
  // Bit i of a set in the layout below; false out of range.
  static bool hasBit(const std::vector<uint64_t>& set, int64_t index);
  // Sets or clears bit i; returns whether it changed.
  static bool flipTo(std::vector<uint64_t>& set, int64_t index, bool on);
  void setPartial(int64_t index, bool partial);
  // Drops the blocks of the oldest partial pieces beyond the bound.
  void trimPartial();
  // The peer's bits in the sets' layout.
  void peerSet(const std::vector<uint8_t>& bitfield, std::vector<uint64_t>& out) const;
  // Counts the piece as complete: its bit, the counts, and what they publish.
  void markComplete(int64_t index, bool verifiedNow);

  using Active = std::unordered_map<int64_t, Piece>;
  // The piece's Piece, or nullptr while it has none.
  Piece* findPiece(int64_t index);
  const Piece* findPiece(int64_t index) const;
  // The piece's Piece, made (from a spare one, if any) on first use.
  Piece& takeUp(int64_t index);
  // Drops the piece's Piece once it holds nothing a caller could still
  // read: no block stored unless the piece is complete.
  // Returns whether it went.
  bool letGoIfIdle(int64_t index);
  // The piece's stored blocks go; its buffer is kept for another piece.
  void resetPiece(Piece& piece);
  // A buffer for a piece's blocks: a kept one, or a fresh one.
  common::BufferView takeBuffer(int64_t length);
  void keepBuffer(common::BufferView buffer);
  // Its bit in complete_; false out of range.
  bool pieceComplete(int64_t index) const;
  bool pieceWanted(int64_t index) const { return hasBit(wanted_, index); }
  int64_t lengthOf(int64_t index) const;

  const std::vector<common::Bytes20> hashes_;  // position = piece index
  const int64_t totalPieces_;
  const int64_t pieceLength_;
  const int64_t totalLength_;
  const std::chrono::steady_clock::time_point startTime_;

  // --- The loop's alone, no lock. ---
  // The pieces in flight: with blocks stored, or verifying.
  Active active_;
  // Pieces let go of, kept with their memory (up to kSpare of them): once
  // as many pieces have been in flight at a time as ever will, taking one up
  // allocates nothing.
  static constexpr size_t kSpare = 32;
  std::vector<Active::node_type> spare_;
  // Piece buffers (pieceLength_ bytes, page-aligned) back from the workers
  // or from pieces let go of, and senders' lists back from the workers: a
  // piece taken up finds both here, with no allocation and no lock. Bounded
  // by kSpare and, for buffers, kSpareBytes.
  static constexpr int64_t kSpareBytes = int64_t{32} << 20;
  std::vector<common::BufferView> spareBuffers_;
  std::vector<std::vector<SenderId>> spareSenders_;
  // Bit sets (layout as available_'s), not sets of indexes: choosing or
  // completing a piece allocates no node, and a piece costs two bits.
  std::vector<uint64_t> pending_;    // verifying pieces included
  std::vector<uint64_t> verifying_;  // handed out by StoreBlock, not yet settled
  int64_t pendingCount_ = 0;
  int64_t verifyingCount_ = 0;
  // Bit i set: piece i is neither complete nor pending (bit i % 64 of word i / 64).
  std::vector<uint64_t> available_;
  // Bit i set: piece i is available and holds stored blocks (same layout).
  std::vector<uint64_t> partial_;
  // Bit i set: piece i is complete (same layout); the only record of it, as
  // a set of indexes would cost tens of bytes a piece once they are done.
  std::vector<uint64_t> complete_;
  int64_t completeCount_ = 0;  // bits set in complete_
  // Bit i set: piece i is to be fetched (same layout); set once, before the
  // download starts. A complete or pending piece is always a wanted one.
  std::vector<uint64_t> wanted_;
  int64_t partialCount_ = 0;
  int64_t maxPartial_ = 8;
  std::deque<int64_t> partialOrder_;  // oldest first; entries whose bit is clear are stale

  // --- Written on the loop only, read from any thread. ---
  std::atomic<int64_t> downloaded_{0};       // complete pieces
  std::atomic<int64_t> downloadedBytes_{0};  // verified this run
  std::atomic<int64_t> completeBytes_{0};    // of every complete piece, found on disk or verified this run
  // Set before the download starts; atomics all the same, as the monitor
  // reads them on its own thread.
  std::atomic<int64_t> wantedCount_{0};
  std::atomic<int64_t> wantedBytes_{0};
  // Set once storageError_ is: read on every block without diskMu_.
  std::atomic<bool> storageFailed_{false};

  // --- Shared with the workers. ---
  std::shared_ptr<file::Mapper> fileMapper_;
  // Its own lock serialises its cache of open files; pieces are written
  // and flushed side by side.
  std::unique_ptr<file::Writer> fileWriter_;
  // Lock order: diskMu_, then the writer's lock (Initialize and Close call
  // the writer under it; FinishPiece never does); PageBufferPool's lock is
  // a leaf below both. Never taken on a block's path; nothing is written to
  // standard output under it.
  mutable common::Mutex diskMu_;
  bool initialized_ GUARDED_BY(diskMu_) = false;  // by InitializeFromDisk
  std::optional<common::Error> storageError_ GUARDED_BY(diskMu_);
  int64_t storageErrorPiece_ GUARDED_BY(diskMu_) = -1;
};

std::unique_ptr<Manager> NewManager(std::vector<common::Bytes20> hashes, int64_t pieceLength,
                                    int64_t totalLength, std::vector<file::FileInfo> files,
                                    std::string outputDir, file::FileOps ops = file::SystemFileOps());

}  // namespace pieces
