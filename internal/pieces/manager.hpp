#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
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
// verified and stored by FinishPiece.
struct CompletedPiece {
  int64_t Index = -1;
  common::Bytes20 Hash{};
  common::BufferView Data;
  // The known senders of its blocks (Piece::Senders): whom a failed
  // verification blames.
  std::vector<SenderId> Senders;
};

// What storing one block did.
struct StoredBlock {
  bool Fresh = false;  // the block was missing and is stored now
  std::optional<CompletedPiece> Completed;  // the block completed its piece
};

// Owns every piece, the pending and complete sets and the writer: what each
// piece holds (its stored blocks and who sent each), shared with the storage
// workers. Who is asked for which block is the scheduler's. A piece costs its
// hash and a few bits until a block of it is stored: only then does it get a
// Piece, which it gives up once written or let go of.
// One reader-writer lock guards the tables and the pieces. Hashing and the file
// work of a completed piece run without it, so blocks keep being stored
// while pieces are verified, written and flushed; the writer's lock is never
// taken under it, except by Initialize and Close. Nothing is written to
// standard output under it: lines said there are held or queued, and
// written once it is released.
class Manager {
 public:
  // ops: the writer's file operations (a seam for tests).
  Manager(std::vector<common::Bytes20> hashes, int64_t pieceLength, int64_t totalLength,
          std::vector<file::FileInfo> files, std::string outputDir, file::FileOps ops = file::SystemFileOps());

  // Creates the output files (once, before any block arrives). Does nothing
  // after a successful InitializeFromDisk.
  common::Status Initialize();
  // Instead of Initialize, to continue an earlier run: keeps the output
  // files (file::InitMode::Keep), checks every piece on disk (CheckPieces)
  // and records the good ones as complete, in every count but the download
  // speed. Returns how many were found. The manager's lock is not held
  // during the check.
  common::Result<int64_t> InitializeFromDisk(const CheckOptions& options = {},
                                             const CheckCallback& onProgress = {});
  // Stores one received block (the bytes are copied); verifies and writes the
  // piece when it is the last missing block: StoreBlock, then FinishPiece.
  common::Status HandlePieceMessage(int64_t pieceIndex, int64_t begin, std::span<const uint8_t> data);
  // Stores one received block (the bytes are copied) as sent by `sender`.
  // When it completes its piece, the piece's buffer and senders are handed
  // back for FinishPiece and the piece counts as verifying (pending, no block
  // missing) until then.
  common::Result<StoredBlock> StoreBlock(int64_t pieceIndex, int64_t begin, std::span<const uint8_t> data,
                                         SenderId sender = kUnknownSender);
  // Verifies a completed piece and writes and flushes it, without the
  // manager's lock; then records it as complete (true), or resets it after a
  // failed verification (false). A failed write is returned, and from then on
  // no block is stored. Pieces may be finished on several tasks at once.
  common::Result<bool> FinishPiece(CompletedPiece piece);

  double GetProgress() const;  // percent of pieces verified and written
  bool IsComplete() const;
  // Bytes verified this run per second since construction; pieces found on
  // disk do not count.
  double GetDownloadSpeed() const;
  // Total length less the verified pieces' bytes (the tracker's "left").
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
  // Some piece is neither complete nor pending.
  bool HasAvailablePieces() const;
  // The pending pieces, ascending.
  std::vector<int64_t> GetPendingPieces() const;
  // Whether the bitfield has a piece below the piece count that is not
  // complete; one pass under the read lock, no copy of the complete set.
  bool LacksAnyOf(const std::vector<uint8_t>& bitfield) const;
  // The first failure to write a verified piece, once there was one. From
  // then on no block is stored: the disk will not take more.
  std::optional<common::Error> GetStorageError() const;
  // The piece whose write failed first, once one did.
  std::optional<int64_t> GetStorageErrorPiece() const;
  // The same as a bitset: bit i % 64 of word i / 64 stands for piece i. One
  // pass over machine words, for the piece selector.
  // Written into `out`, whose memory is reused: a choice of a piece
  // allocates nothing the size of the torrent.
  void GetAvailableSet(const std::vector<uint8_t>& bitfield, std::vector<uint64_t>& out) const;
  // Of those, the ones with stored blocks (released part-way); false, and
  // `out` unspecified, when no piece has any.
  bool GetPartialSet(const std::vector<uint8_t>& bitfield, std::vector<uint64_t>& out) const;
  // Pieces the peer offers that are neither complete nor pending, ascending;
  // one consistent snapshot under the read lock (for the piece selector).
  std::vector<int64_t> GetAvailablePieces(const std::vector<uint8_t>& bitfield) const;
  common::Status Close();

  int64_t GetDownloaded() const;
  // Number of pieces holding a buffer (blocks stored, not yet written).
  int64_t GetBufferedPieces() const;
  int64_t GetTotalPieces() const { return totalPieces_; }
  // The storage: claimed and checked before the files are created.
  file::Writer& GetWriter() const { return *fileWriter_; }
  // The writer's progress tracker, or nullptr without a writer.
  file::Progress* GetFileProgress() const;

  // Bit (7 - index%8) of byte index/8; false past the end or when empty.
  static bool peerHasPiece(int64_t index, const std::vector<uint8_t>& bitfield);

 private:
  bool isPieceAvailable(int64_t index, const std::vector<uint8_t>& bitfield) const REQUIRES_SHARED(mu_);
  void setAvailable(int64_t index, bool available) REQUIRES(mu_);
  void setPending(int64_t index, bool pending) REQUIRES(mu_);
  void setVerifying(int64_t index, bool verifying) REQUIRES(mu_);
  // Bit i of a set in the layout below; false out of range.
  static bool hasBit(const std::vector<uint64_t>& set, int64_t index);
  // Sets or clears bit i; returns whether it changed.
  static bool flipTo(std::vector<uint64_t>& set, int64_t index, bool on);
  void setPartial(int64_t index, bool partial) REQUIRES(mu_);
  // Drops the blocks of the oldest partial pieces beyond the bound.
  void trimPartial() REQUIRES(mu_);
  // The peer's bits in the sets' layout; reads no guarded field.
  void peerSet(const std::vector<uint8_t>& bitfield, std::vector<uint64_t>& out) const;
  // Writes the lines queued in out_, in order, without mu_ or outMu_ held
  // while writing; one task at a time.
  void writeQueued() EXCLUDES(mu_, outMu_);

  using Active = std::unordered_map<int64_t, Piece>;
  // The piece's Piece, or nullptr while it has none.
  Piece* findPiece(int64_t index) REQUIRES(mu_);
  const Piece* findPiece(int64_t index) const REQUIRES_SHARED(mu_);
  // The piece's Piece, made (from a spare one, if any) on first use.
  Piece& takeUp(int64_t index) REQUIRES(mu_);
  // Drops the piece's Piece once it holds nothing a caller could still
  // read: no block stored unless the piece is complete.
  // Returns whether it went.
  bool letGoIfIdle(int64_t index) REQUIRES(mu_);
  // Its bit in complete_; false out of range.
  bool pieceComplete(int64_t index) const REQUIRES_SHARED(mu_);
  int64_t lengthOf(int64_t index) const;

  // Guards active_ (and every Piece in it), spare_, downloaded_,
  // pending_, verifying_ (with their counts), available_, partial_ (with its count, bound
  // and order), complete_ (with its count), downloadedBytes_,
  // completeBytes_, initialized_, storageError_ and storageErrorPiece_.
  mutable common::SharedMutex mu_ ACQUIRED_BEFORE(outMu_);
  const std::vector<common::Bytes20> hashes_;  // position = piece index
  // The pieces in flight: with blocks stored, or verifying.
  Active active_ GUARDED_BY(mu_);
  // Pieces let go of, kept with their memory (up to kSpare of them): once
  // as many pieces have been in flight at a time as ever will, taking one up
  // allocates nothing.
  static constexpr size_t kSpare = 32;
  std::vector<Active::node_type> spare_ GUARDED_BY(mu_);
  const int64_t totalPieces_;
  int64_t downloaded_ GUARDED_BY(mu_) = 0;
  // Bit sets (layout as available_'s), not sets of indexes: choosing or
  // completing a piece allocates no node, and a piece costs two bits.
  std::vector<uint64_t> pending_ GUARDED_BY(mu_);    // verifying pieces included
  std::vector<uint64_t> verifying_ GUARDED_BY(mu_);  // handed out by StoreBlock, not yet finished
  int64_t pendingCount_ GUARDED_BY(mu_) = 0;
  int64_t verifyingCount_ GUARDED_BY(mu_) = 0;
  // Bit i set: piece i is neither complete nor pending (bit i % 64 of word i / 64).
  std::vector<uint64_t> available_ GUARDED_BY(mu_);
  // Bit i set: piece i is available and holds stored blocks (same layout).
  std::vector<uint64_t> partial_ GUARDED_BY(mu_);
  // Bit i set: piece i is complete (same layout); the only record of it, as
  // a set of indexes would cost tens of bytes a piece once they are done.
  std::vector<uint64_t> complete_ GUARDED_BY(mu_);
  int64_t completeCount_ GUARDED_BY(mu_) = 0;  // bits set in complete_
  int64_t partialCount_ GUARDED_BY(mu_) = 0;
  int64_t maxPartial_ GUARDED_BY(mu_) = 8;
  std::deque<int64_t> partialOrder_ GUARDED_BY(mu_);  // oldest first; entries whose bit is clear are stale
  std::shared_ptr<file::Mapper> fileMapper_;
  std::unique_ptr<file::Writer> fileWriter_;
  int64_t downloadedBytes_ GUARDED_BY(mu_) = 0;  // verified this run
  int64_t completeBytes_ GUARDED_BY(mu_) = 0;    // of every complete piece, found on disk or verified this run
  const int64_t pieceLength_;
  const int64_t totalLength_;
  bool initialized_ GUARDED_BY(mu_) = false;  // by InitializeFromDisk
  std::optional<common::Error> storageError_ GUARDED_BY(mu_);
  int64_t storageErrorPiece_ GUARDED_BY(mu_) = -1;
  const std::chrono::steady_clock::time_point startTime_;

  // Lines queued under mu_ for writeQueued; a leaf lock, never held while
  // writing.
  common::Mutex outMu_;
  std::vector<std::string> out_ GUARDED_BY(outMu_);
  bool writing_ GUARDED_BY(outMu_) = false;
};

std::unique_ptr<Manager> NewManager(std::vector<common::Bytes20> hashes, int64_t pieceLength,
                                    int64_t totalLength, std::vector<file::FileInfo> files,
                                    std::string outputDir, file::FileOps ops = file::SystemFileOps());

}  // namespace pieces
