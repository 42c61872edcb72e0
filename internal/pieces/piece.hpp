#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/result.hpp"

namespace pieces {

inline constexpr int64_t kBlockSize = 16384;

// Who sent a block, as its caller numbers senders; 0 is nobody known, and is
// never reported as a sender.
using SenderId = uint32_t;
inline constexpr SenderId kUnknownSender = 0;
// A sender id no other sender of this process has (peers and web seeds
// alike), never kUnknownSender. Any thread.
SenderId NextSenderId();

// One block of a piece.
struct Block {
  int64_t Begin = 0;   // offset within the piece, a multiple of kBlockSize
  int64_t Length = 0;  // 1 to kBlockSize
  common::BufferView Data;  // the stored bytes (a view of the piece buffer); empty while missing
};

// One piece under assembly. No lock of its own: it is its manager's, on the
// network loop.
// The manager holds one only for a piece in flight, so memory follows the
// pieces in flight rather than the torrent's size. The buffer exists only
// while blocks are stored: it is allocated with the first block (or given
// by UseBuffer) and dropped by Reset, ReleaseData and TakeData. It is not
// zero-filled: only stored blocks' bytes
// are defined, and the piece is hashed only once every block is stored.
class Piece {
 public:
  Piece(int64_t index, common::Bytes20 hash, int64_t length);

  // Stores one block sent by `from`; a duplicate is reported (a line; a
  // caller under a lock holds its lines) and accepted unchanged, its first
  // sender kept.
  common::Status SetBlock(int64_t begin, std::span<const uint8_t> data, SenderId from = kUnknownSender);
  // Every block stored (from the flags).
  bool IsComplete() const;
  // Complete and its SHA-1 equals the expected hash; prints its lines.
  bool Validate() const;
  // Back to all blocks missing; the buffer and the senders are dropped and
  // the generation moves on.
  void Reset();
  // Whether the block at `begin` is stored.
  bool HasBlock(int64_t begin) const;
  // Copies of the missing blocks, in ascending order.
  std::vector<Block> GetMissingBlocks() const;
  // The missing blocks as a bitmask (bit i % 64 of word i / 64 = block i;
  // no bits past the last block).
  std::span<const uint64_t> MissingMask() const { return missing_; }
  // Drops the buffer and the senders once the piece has been written; the
  // flags stay.
  void ReleaseData();
  // Hands the assembled buffer over (to be verified on a storage worker)
  // and drops the senders (take Senders first); the flags stay, so the
  // piece still counts as complete.
  common::BufferView TakeData();
  // The distinct known senders of the stored blocks, ascending.
  std::vector<SenderId> Senders() const;
  // The same into `out`, whose memory is reused.
  void CopySenders(std::vector<SenderId>& out) const;
  // For a piece with no block stored: its blocks go into `buffer` (at least
  // Length bytes, page-aligned), a kept one, rather than a fresh one.
  void UseBuffer(common::BufferView buffer);

  // Starts over as a fresh piece (nothing stored), keeping the memory of
  // its mask and table: a piece let go of is taken up again, for any index,
  // without an allocation.
  void Renew(int64_t index, const common::Bytes20& hash, int64_t length);
  int64_t StoredBlocks() const { return stored_; }

  int64_t NumBlocks() const { return numBlocks_; }
  // Block i with its stored data, if any.
  Block GetBlock(int64_t i) const;
  // The assembled bytes; empty when no block is stored. Only the stored
  // blocks' bytes are defined.
  std::span<const uint8_t> GetData() const { return data_.span(); }
  bool HasData() const { return !data_.empty(); }

  int64_t Index;
  common::Bytes20 Hash;
  int64_t Length;
  bool Complete = false;  // set when the last missing block is stored, cleared by Reset

 private:
  void checkComplete();

  bool missing(int64_t b) const { return (missing_[static_cast<size_t>(b / 64)] >> (b % 64) & 1) != 0; }
  void markAllMissing();

  int64_t numBlocks_ = 0;
  std::vector<uint64_t> missing_;  // bit set: block not stored (layout of MissingMask)
  int64_t stored_ = 0;             // number of blocks stored
  common::BufferView data_;       // Length bytes while any block is stored
  // Per block, its sender while stored; filled with data_ and emptied with
  // it, so a piece holds no senders of blocks it no longer has. The memory
  // stays for the next attempt (and the next piece, see Renew).
  std::vector<SenderId> senders_;
};

Piece NewPiece(int64_t index, common::Bytes20 hash, int64_t length);

// Every block of a piece of `length` bytes, in the layout of
// Piece::MissingMask, into `out` (its capacity reused).
void AllBlocksMask(int64_t length, std::vector<uint64_t>& out);

// Whether data's SHA-1 equals hash; prints the comparison line and then the
// success or failure line of piece `index`.
bool VerifyPiece(int64_t index, const common::Bytes20& hash, std::span<const uint8_t> data);

}  // namespace pieces
