#include "internal/pieces/manager.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "internal/common/console.hpp"

namespace pieces {

Manager::Manager(std::vector<common::Bytes20> hashes, int64_t pieceLength, int64_t totalLength,
                 std::vector<file::FileInfo> files, std::string outputDir, file::FileOps ops)
    : hashes_(std::move(hashes)),
      totalPieces_(static_cast<int64_t>(hashes_.size())),
      pieceLength_(pieceLength),
      totalLength_(totalLength),
      startTime_(std::chrono::steady_clock::now()),
      fileMapper_(file::NewMapper(std::move(files), pieceLength, totalLength)),
      fileWriter_(file::NewWriter(fileMapper_, std::move(outputDir), std::move(ops))) {
  const size_t n = hashes_.size();
  available_.assign((n + 63) / 64, 0);
  partial_.assign(available_.size(), 0);
  complete_.assign(available_.size(), 0);
  pending_.assign(available_.size(), 0);
  verifying_.assign(available_.size(), 0);
  for (size_t i = 0; i < n; ++i) available_[i / 64] |= uint64_t{1} << (i % 64);
  wanted_ = available_;
  wantedCount_.store(totalPieces_, std::memory_order_relaxed);
  wantedBytes_.store(totalLength_, std::memory_order_relaxed);
  // Letting a piece or its memory go never allocates.
  spare_.reserve(kSpare);
  spareBuffers_.reserve(kSpare);
  spareSenders_.reserve(kSpare);
}

int64_t Manager::lengthOf(int64_t index) const {
  if (index + 1 == totalPieces_ && pieceLength_ > 0 && totalLength_ % pieceLength_ != 0) {
    return totalLength_ % pieceLength_;
  }
  return pieceLength_;
}

bool Manager::pieceComplete(int64_t index) const {
  return index >= 0 && index < totalPieces_ &&
         (complete_[static_cast<size_t>(index / 64)] >> (index % 64) & 1) != 0;
}

Piece* Manager::findPiece(int64_t index) {
  const auto it = active_.find(index);
  return it == active_.end() ? nullptr : &it->second;
}

const Piece* Manager::findPiece(int64_t index) const {
  const auto it = active_.find(index);
  return it == active_.end() ? nullptr : &it->second;
}

Piece& Manager::takeUp(int64_t index) {
  if (Piece* piece = findPiece(index)) return *piece;
  const common::Bytes20& hash = hashes_[static_cast<size_t>(index)];
  if (spare_.empty()) return active_.try_emplace(index, index, hash, lengthOf(index)).first->second;
  Active::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = index;
  node.mapped().Renew(index, hash, lengthOf(index));
  return active_.insert(std::move(node)).position->second;
}

bool Manager::letGoIfIdle(int64_t index) {
  const auto it = active_.find(index);
  if (it == active_.end()) return false;
  const Piece& piece = it->second;
  // A verifying piece has every block stored and is not complete yet.
  if (piece.StoredBlocks() > 0 && !pieceComplete(index)) return false;
  Active::node_type node = active_.extract(it);
  keepBuffer(node.mapped().TakeData());
  if (spare_.size() < kSpare) spare_.push_back(std::move(node));
  return true;
}

std::unique_ptr<Manager> NewManager(std::vector<common::Bytes20> hashes, int64_t pieceLength,
                                    int64_t totalLength, std::vector<file::FileInfo> files,
                                    std::string outputDir, file::FileOps ops) {
  return std::make_unique<Manager>(std::move(hashes), pieceLength, totalLength, std::move(files),
                                   std::move(outputDir), std::move(ops));
}

common::Status Manager::Initialize() {
  const common::HeldLines lines;  // the writer's and ours, out once diskMu_ is released
  common::MutexLock lock(diskMu_);
  if (initialized_) return common::Ok();
  if (auto st = fileWriter_->Initialize(); !st) {
    return common::Error::Wrap("failed to initialize file writer", st.error());
  }
  // Nothing is carried over from an earlier run.
  common::Print("No resume data found, starting fresh download\n");
  return common::Ok();
}

void Manager::SetWantedPieces(const std::vector<bool>& wanted) {
  if (wanted.empty()) return;
  int64_t count = 0, bytes = 0;
  for (int64_t i = 0; i < totalPieces_; ++i) {
    const bool on = static_cast<size_t>(i) < wanted.size() && wanted[static_cast<size_t>(i)];
    flipTo(wanted_, i, on);
    if (!on) {
      setAvailable(i, false);  // the selector never sees it
      continue;
    }
    ++count;
    bytes += lengthOf(i);
  }
  wantedCount_.store(count, std::memory_order_relaxed);
  wantedBytes_.store(bytes, std::memory_order_relaxed);
}

common::Result<int64_t> Manager::InitializeFromDisk(const CheckOptions& options, const CheckCallback& onProgress) {
  {
    const common::HeldLines lines;  // the writer's, out once diskMu_ is released
    common::MutexLock lock(diskMu_);
    if (auto st = fileWriter_->Initialize(file::InitMode::Keep); !st) {
      return common::Error::Wrap("failed to initialize file writer", st.error());
    }
  }
  CheckOptions check = options;
  if (GetWantedCount() != totalPieces_ && check.Only.empty()) {
    check.Only.resize(static_cast<size_t>(totalPieces_));
    for (int64_t i = 0; i < totalPieces_; ++i) check.Only[static_cast<size_t>(i)] = pieceWanted(i);
  }
  auto found = CheckPieces(*fileWriter_, hashes_, pieceLength_, totalLength_, check, onProgress);
  if (!found) return common::Error::Wrap("failed to check the files on disk", found.error());

  int64_t good = 0;
  for (int64_t i = 0; i < totalPieces_; ++i) {
    if (!(*found)[static_cast<size_t>(i)] || pieceComplete(i) || !pieceWanted(i)) continue;
    markComplete(i, false);
    setPartial(i, false);
    setAvailable(i, false);
    fileWriter_->CountPresentPiece(i);
    ++good;
  }
  common::MutexLock lock(diskMu_);
  initialized_ = true;
  return good;
}

common::Status Manager::HandlePieceMessage(int64_t pieceIndex, int64_t begin,
                                           std::span<const uint8_t> data) {
  auto stored = StoreBlock(pieceIndex, begin, data);
  if (!stored) return std::move(stored).error();
  if (!stored->Completed) return common::Ok();
  auto finished = FinishPiece(*stored->Completed);
  SettlePiece(pieceIndex, finished && *finished);
  GiveBack(std::move(*stored->Completed));
  if (!finished) return common::Error::Wrap("failed to write piece to file", finished.error());
  return common::Ok();
}

common::Result<StoredBlock> Manager::StoreBlock(int64_t pieceIndex, int64_t begin, std::span<const uint8_t> data,
                                                SenderId sender) {
  if (pieceIndex < 0 || pieceIndex >= totalPieces_) {
    return common::Errorf("invalid piece index: {}", pieceIndex);
  }
  // The flag, not the lock: a block's path takes none.
  if (storageFailed_.load(std::memory_order_acquire)) {
    if (auto failed = GetStorageError()) return common::Error::Wrap("storage failed", *failed);
  }
  StoredBlock out;
  // Never asked for: a block of it is dropped, so that a piece not wanted
  // neither costs memory nor completes.
  if (!pieceWanted(pieceIndex)) return out;
  Piece* held = findPiece(pieceIndex);
  // A verifying piece has every block; a complete one may have no Piece.
  if (pieceComplete(pieceIndex) || (held != nullptr && held->IsComplete())) return out;
  Piece& piece = held != nullptr ? *held : takeUp(pieceIndex);
  out.Fresh = !piece.HasBlock(begin);
  if (out.Fresh && !piece.HasData()) piece.UseBuffer(takeBuffer(piece.Length));
  if (auto st = piece.SetBlock(begin, data, sender); !st) {
    if (piece.StoredBlocks() == 0) keepBuffer(piece.TakeData());
    letGoIfIdle(pieceIndex);
    return common::Error::Wrap("failed to set block", st.error());
  }
  if (!piece.IsComplete()) {
    // A late block of a released piece: it counts against the bound too.
    if (!hasBit(pending_, pieceIndex)) {
      setPartial(pieceIndex, true);
      trimPartial();
    }
    return out;
  }
  setPartial(pieceIndex, false);
  // Not selectable, and not released with its peer, until it is settled.
  setPending(pieceIndex, true);
  setVerifying(pieceIndex, true);
  setAvailable(pieceIndex, false);
  std::vector<SenderId> senders;
  if (!spareSenders_.empty()) {
    senders = std::move(spareSenders_.back());
    spareSenders_.pop_back();
  }
  piece.CopySenders(senders);
  out.Completed = CompletedPiece{pieceIndex, piece.Hash, piece.TakeData(), std::move(senders)};
  return out;
}

common::Result<bool> Manager::FinishPiece(const CompletedPiece& done) {
  const int64_t index = done.Index;
  {
    // Pieces that were waiting when the disk failed are not tried on it.
    common::MutexLock lock(diskMu_);
    if (storageError_) return *storageError_;
  }
  if (!VerifyPiece(index, done.Hash, done.Data.span())) {
    common::Print("Piece {} failed validation, retrying...\n", index);
    return false;
  }
  common::Print("✅ Piece {} validated successfully!\n", index);
  // The writer serialises only its cache of open files: pieces are written
  // and flushed side by side.
  if (auto st = fileWriter_->WritePiece(index, done.Data.span()); !st) {
    {
      common::MutexLock lock(diskMu_);
      // Fetching the piece again cannot mend a disk error: the run ends.
      if (!storageError_) {
        storageError_ = st.error();
        storageErrorPiece_ = index;
        storageFailed_.store(true, std::memory_order_release);
      }
    }
    common::Notice("❌ Failed to write piece {} to file: {}\n", index, st.error());
    return st.error();
  }
  return true;
}

void Manager::SettlePiece(int64_t index, bool verified) {
  if (!hasBit(verifying_, index)) return;  // not handed out, or settled already
  setVerifying(index, false);
  setPending(index, false);
  if (verified) {
    markComplete(index, true);
    const int64_t downloaded = GetDownloaded();
    // Said on the loop, one verdict after another: the counts never go back.
    const int64_t wanted = GetWantedCount();
    common::Print("Piece {} completed! Progress: {}/{} ({:.1f}%)\n", index, downloaded, wanted,
                  static_cast<double>(downloaded) / static_cast<double>(wanted) * 100);
    // Progress shows at once, however the log is buffered.
    common::FlushOut();
    return;
  }
  if (Piece* piece = findPiece(index)) resetPiece(*piece);
  letGoIfIdle(index);
  setPartial(index, false);
  setAvailable(index, true);
}

void Manager::GiveBack(CompletedPiece&& piece) {
  keepBuffer(std::move(piece.Data));
  if (spareSenders_.size() < kSpare && piece.Senders.capacity() > 0) {
    piece.Senders.clear();
    spareSenders_.push_back(std::move(piece.Senders));
  }
  piece = {};
}

void Manager::markComplete(int64_t index, bool verifiedNow) {
  complete_[static_cast<size_t>(index / 64)] |= uint64_t{1} << (index % 64);
  ++completeCount_;
  letGoIfIdle(index);
  setPending(index, false);
  const int64_t length = lengthOf(index);
  if (verifiedNow) downloadedBytes_.fetch_add(length, std::memory_order_relaxed);
  completeBytes_.fetch_add(length, std::memory_order_relaxed);
  // Last: whoever sees the count sees the bytes too.
  downloaded_.fetch_add(1, std::memory_order_release);
}

common::BufferView Manager::takeBuffer(int64_t length) {
  if (length == pieceLength_ && !spareBuffers_.empty()) {
    common::BufferView buffer = std::move(spareBuffers_.back());
    spareBuffers_.pop_back();
    return buffer;
  }
  // Page-aligned, so the writer can hand it to the disk without a copy.
  return common::BufferView::AllocatePageAlignedUninitialized(static_cast<size_t>(length));
}

void Manager::keepBuffer(common::BufferView buffer) {
  // Only whole pieces' buffers: the last piece may be shorter.
  if (static_cast<int64_t>(buffer.size()) != pieceLength_ || spareBuffers_.size() >= kSpare) return;
  if (static_cast<int64_t>(spareBuffers_.size() + 1) * pieceLength_ > kSpareBytes && !spareBuffers_.empty()) return;
  spareBuffers_.push_back(std::move(buffer));
}

void Manager::resetPiece(Piece& piece) {
  keepBuffer(piece.TakeData());
  piece.Reset();
}

double Manager::GetProgress() const {
  const int64_t wanted = GetWantedCount();
  if (wanted == 0) return 0;
  return static_cast<double>(GetDownloaded()) / static_cast<double>(wanted) * 100;
}

bool Manager::IsComplete() const { return GetDownloaded() == GetWantedCount(); }

double Manager::GetDownloadSpeed() const {
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime_).count();
  if (elapsed == 0) return 0;
  return static_cast<double>(downloadedBytes_.load(std::memory_order_relaxed)) / elapsed;
}

int64_t Manager::GetBytesLeft() const {
  return wantedBytes_.load(std::memory_order_relaxed) - completeBytes_.load(std::memory_order_relaxed);
}

std::unordered_map<int64_t, bool> Manager::GetCompletedPieces() const {
  std::unordered_map<int64_t, bool> out;
  out.reserve(static_cast<size_t>(completeCount_));
  for (size_t w = 0; w < complete_.size(); ++w) {
    for (uint64_t bits = complete_[w]; bits != 0; bits &= bits - 1) {
      out.emplace(static_cast<int64_t>(w * 64) + std::countr_zero(bits), true);
    }
  }
  return out;
}

void Manager::MarkPieceAsPending(int64_t index) {
  if (index < 0 || index >= totalPieces_ || pieceComplete(index) || !pieceWanted(index)) return;
  setPending(index, true);
  setAvailable(index, false);
  setPartial(index, false);
}

void Manager::ReleasePiece(int64_t index, bool keepBlocks) {
  if (hasBit(verifying_, index)) return;  // no block missing: nothing to hand on
  const bool wasPending = hasBit(pending_, index);
  setPending(index, false);
  if (!wasPending || pieceComplete(index)) return;
  setAvailable(index, true);
  Piece* piece = findPiece(index);
  if (piece == nullptr) return;
  if (!keepBlocks) {
    resetPiece(*piece);
    letGoIfIdle(index);
  } else if (piece->HasData()) {
    setPartial(index, true);
    trimPartial();
  }
}

void Manager::SetMaxPartialPieces(int64_t n) {
  maxPartial_ = std::max<int64_t>(n, 1);
  trimPartial();
}

void Manager::setPartial(int64_t index, bool partial) {
  const uint64_t bit = uint64_t{1} << (index % 64);
  uint64_t& word = partial_[static_cast<size_t>(index / 64)];
  if (((word & bit) != 0) == partial) return;
  if (partial) {
    word |= bit;
    ++partialCount_;
    partialOrder_.push_back(index);
  } else {
    word &= ~bit;
    --partialCount_;
  }
}

void Manager::trimPartial() {
  // A piece released long ago is one no peer took up again soon: its
  // buffer goes, so memory follows the pieces in progress.
  while (partialCount_ > maxPartial_ && !partialOrder_.empty()) {
    const int64_t index = partialOrder_.front();
    partialOrder_.pop_front();
    if ((partial_[static_cast<size_t>(index / 64)] >> (index % 64) & 1) == 0) continue;  // stale
    setPartial(index, false);
    if (Piece* piece = findPiece(index)) resetPiece(*piece);
    letGoIfIdle(index);
  }
  // Stale entries do not pile up either.
  if (partialOrder_.size() > static_cast<size_t>(4 * maxPartial_ + 64)) {
    std::deque<int64_t> live;
    for (int64_t i : partialOrder_) {
      if ((partial_[static_cast<size_t>(i / 64)] >> (i % 64) & 1) != 0) live.push_back(i);
    }
    partialOrder_.swap(live);
  }
}

PieceState Manager::GetPieceState(int64_t index) const {
  if (pieceComplete(index)) return PieceState::Complete;
  if (hasBit(verifying_, index)) return PieceState::Verifying;
  if (hasBit(pending_, index)) return PieceState::Pending;
  return PieceState::Available;
}

std::vector<Block> Manager::GetMissingBlocks(int64_t index) const {
  if (index < 0 || index >= totalPieces_ || pieceComplete(index)) return {};
  if (const Piece* piece = findPiece(index)) return piece->GetMissingBlocks();
  return Piece(index, hashes_[static_cast<size_t>(index)], lengthOf(index)).GetMissingBlocks();
}

int64_t Manager::CopyMissingMask(int64_t index, std::vector<uint64_t>& missing) const {
  missing.clear();
  if (index < 0 || index >= totalPieces_ || pieceComplete(index)) return 0;
  if (const Piece* piece = findPiece(index)) {
    missing.assign(piece->MissingMask().begin(), piece->MissingMask().end());
  } else {
    AllBlocksMask(lengthOf(index), missing);
  }
  return lengthOf(index);
}

bool Manager::BlockMissing(int64_t index, int64_t begin) const {
  if (index < 0 || index >= totalPieces_ || pieceComplete(index) || !pieceWanted(index)) return false;
  const Piece* piece = findPiece(index);
  return piece == nullptr || !piece->HasBlock(begin);
}

std::vector<int64_t> Manager::GetAvailablePieces(const std::vector<uint8_t>& bitfield) const {
  std::vector<int64_t> out;
  const int64_t limit = std::min<int64_t>(totalPieces_, static_cast<int64_t>(bitfield.size()) * 8);
  for (int64_t i = 0; i < limit; ++i) {
    if (isPieceAvailable(i, bitfield)) out.push_back(i);
  }
  return out;
}

bool Manager::HasAvailablePieces() const {
  return GetWantedCount() - completeCount_ - pendingCount_ > 0;
}

std::pair<int64_t, int64_t> Manager::FirstFreeRun(int64_t from, int64_t most) const {
  const auto freeAt = [&](int64_t i) { return hasBit(available_, i) && !hasBit(partial_, i); };
  int64_t first = std::max<int64_t>(from, 0);
  // Whole words at a time to the first free piece: a torrent mostly done
  // has long stretches of nothing to take.
  while (first < totalPieces_) {
    const auto w = static_cast<size_t>(first / 64);
    const uint64_t bits = (available_[w] & ~partial_[w]) >> (first % 64);
    if (bits != 0) {
      first += std::countr_zero(bits);
      break;
    }
    first = static_cast<int64_t>(w + 1) * 64;
  }
  if (first >= totalPieces_ || most <= 0) return {first, 0};
  int64_t count = 0;
  while (count < most && first + count < totalPieces_ && freeAt(first + count)) ++count;
  return {first, count};
}

std::vector<int64_t> Manager::GetPendingPieces() const {
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(pendingCount_));
  for (size_t w = 0; w < pending_.size(); ++w) {
    for (uint64_t bits = pending_[w]; bits != 0; bits &= bits - 1) {
      out.push_back(static_cast<int64_t>(w * 64) + std::countr_zero(bits));
    }
  }
  return out;
}

namespace {

// Piece 8b + j is bit 7 - j of the peer's byte b; in the sets' layout it is
// bit j of byte b % 8 of word b / 8.
uint8_t reversed(uint8_t r) {
  r = static_cast<uint8_t>((r & 0xF0) >> 4 | (r & 0x0F) << 4);
  r = static_cast<uint8_t>((r & 0xCC) >> 2 | (r & 0x33) << 2);
  return static_cast<uint8_t>((r & 0xAA) >> 1 | (r & 0x55) << 1);
}

}  // namespace

bool Manager::LacksAnyOf(const std::vector<uint8_t>& bitfield) const {
  // Byte by byte, with nothing allocated: asked every tick for every peer,
  // of torrents of a million pieces too.
  const size_t bytes = std::min(bitfield.size(), static_cast<size_t>((totalPieces_ + 7) / 8));
  for (size_t b = 0; b < bytes; ++b) {
    if (bitfield[b] == 0) continue;
    // Bits past the last piece are never wanted, so they mean nothing.
    const int shift = static_cast<int>((b % 8) * 8);
    const auto lacked =
        static_cast<uint8_t>(reversed(bitfield[b]) & ~(complete_[b / 8] >> shift) & (wanted_[b / 8] >> shift));
    if (lacked != 0) return true;
  }
  return false;
}

std::optional<common::Error> Manager::GetStorageError() const {
  common::MutexLock lock(diskMu_);
  return storageError_;
}

std::optional<int64_t> Manager::GetStorageErrorPiece() const {
  common::MutexLock lock(diskMu_);
  if (!storageError_) return std::nullopt;
  return storageErrorPiece_;
}

common::Status Manager::Close() {
  common::MutexLock lock(diskMu_);
  if (!fileWriter_) return common::Ok();
  return fileWriter_->Close();
}

int64_t Manager::GetBufferedPieces() const {
  return std::count_if(active_.begin(), active_.end(), [](const auto& p) { return p.second.HasData(); }) +
         verifyingCount_;
}

file::Progress* Manager::GetFileProgress() const {
  return fileWriter_ ? fileWriter_->GetProgress() : nullptr;
}

bool Manager::hasBit(const std::vector<uint64_t>& set, int64_t index) {
  return index >= 0 && static_cast<size_t>(index / 64) < set.size() &&
         (set[static_cast<size_t>(index / 64)] >> (index % 64) & 1) != 0;
}

bool Manager::flipTo(std::vector<uint64_t>& set, int64_t index, bool on) {
  const uint64_t bit = uint64_t{1} << (index % 64);
  uint64_t& word = set[static_cast<size_t>(index / 64)];
  if (((word & bit) != 0) == on) return false;
  word ^= bit;
  return true;
}

void Manager::setPending(int64_t index, bool pending) {
  if (flipTo(pending_, index, pending)) pendingCount_ += pending ? 1 : -1;
}

void Manager::setVerifying(int64_t index, bool verifying) {
  if (flipTo(verifying_, index, verifying)) verifyingCount_ += verifying ? 1 : -1;
}

void Manager::setAvailable(int64_t index, bool available) {
  const uint64_t bit = uint64_t{1} << (index % 64);
  uint64_t& word = available_[static_cast<size_t>(index / 64)];
  word = available ? word | bit : word & ~bit;
}

void Manager::GetAvailableSet(const std::vector<uint8_t>& bitfield, std::vector<uint64_t>& out) const {
  peerSet(bitfield, out);
  for (size_t w = 0; w < out.size(); ++w) out[w] &= available_[w];
}

bool Manager::GetPartialSet(const std::vector<uint8_t>& bitfield, std::vector<uint64_t>& out) const {
  {
      if (partialCount_ == 0) return false;
  }
  peerSet(bitfield, out);
  for (size_t w = 0; w < out.size(); ++w) out[w] &= available_[w] & partial_[w];
  return true;
}

void Manager::peerSet(const std::vector<uint8_t>& bitfield, std::vector<uint64_t>& out) const {
  // As many words as the sets have.
  out.assign(static_cast<size_t>((totalPieces_ + 63) / 64), 0);
  const size_t bytes = std::min(bitfield.size(), out.size() * 8);
  for (size_t b = 0; b < bytes; ++b) {
    if (bitfield[b] != 0) out[b / 8] |= static_cast<uint64_t>(reversed(bitfield[b])) << ((b % 8) * 8);
  }
}

bool Manager::isPieceAvailable(int64_t index, const std::vector<uint8_t>& bitfield) const {
  if (pieceComplete(index) || hasBit(pending_, index) || !pieceWanted(index)) return false;
  return peerHasPiece(index, bitfield);
}

bool Manager::peerHasPiece(int64_t index, const std::vector<uint8_t>& bitfield) {
  if (index < 0 || bitfield.empty()) return false;
  const auto byte = static_cast<size_t>(index / 8);
  if (byte >= bitfield.size()) return false;
  return (bitfield[byte] >> (7 - index % 8)) & 1;
}

}  // namespace pieces
