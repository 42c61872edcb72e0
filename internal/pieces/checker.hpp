#pragma once

// Checks the pieces an earlier run left in the output files against their
// SHA-1 digests, so that a download continues from what is on disk. Several
// tasks hash side by side, each reading its piece in fixed-size chunks fed
// to the digest as they arrive: memory is tasks × chunk, whatever the
// torrent's size or piece length.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/result.hpp"
#include "internal/file/writer.hpp"

namespace pieces {

inline constexpr int kMaxCheckTasks = 8;

// How a check runs.
struct CheckOptions {
  // Hashing tasks; 0 = one per core, at most kMaxCheckTasks.
  int Tasks = 0;
  // Bytes per read and digest update; the piece length if that is smaller.
  int64_t ReadSize = int64_t{1} << 20;
  // How often the progress callback is called.
  std::chrono::milliseconds ProgressInterval{1000};
  // Abandons the check once requested.
  std::stop_token Stop;
  // One flag per piece: only these are read, the rest are left missing.
  // Empty: every piece.
  std::vector<bool> Only;
};

// How far a check has come.
struct CheckProgress {
  int64_t Total = 0;      // pieces to check: the torrent's, or those of Only
  int64_t Checked = 0;    // pieces read and hashed, or found unreadable
  int64_t Good = 0;       // of those, the ones whose digest matched
  int64_t BytesRead = 0;
};

// Called on the thread that runs the check, about every ProgressInterval and
// once more when it ends; the check waits while it runs.
using CheckCallback = std::function<void(const CheckProgress&)>;

// Reads every piece through the writer and compares its SHA-1 with its
// digest in `hashes`; piece i is pieceLength bytes long at i × pieceLength,
// the last one shorter. One flag per piece: true when the bytes on disk are
// the piece. A read failure leaves a piece missing; a file that cannot be
// opened, or a requested stop, is an error, and so is an Only of another
// length than `hashes`. Prints nothing.
common::Result<std::vector<bool>> CheckPieces(file::Writer& writer, std::span<const common::Bytes20> hashes,
                                              int64_t pieceLength, int64_t totalLength, const CheckOptions& options,
                                              const CheckCallback& onProgress = {});

}  // namespace pieces
