#include "internal/pieces/piece.hpp"

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "internal/common/console.hpp"

namespace pieces {

namespace {

// One fetch for the whole run; implicit fetching would look the algorithm up
// again for every piece.
const EVP_MD* sha1() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

// A block goes into a piece buffer that no cache holds and that this
// thread never reads again (a storage worker hashes it): stores that bypass
// the cache skip reading each line in before it is overwritten.
void copyBlock(uint8_t* to, const uint8_t* from, std::size_t n) {
#if defined(__SSE2__)
  if (reinterpret_cast<uintptr_t>(to) % 16 == 0) {
    const std::size_t whole = n - n % 64;
    for (std::size_t i = 0; i < whole; i += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    }
    // Ordered before whatever hands the piece to another thread.
    _mm_sfence();
    if (whole < n) std::memcpy(to + whole, from + whole, n - whole);
    return;
  }
#endif
  std::memcpy(to, from, n);
}

}  // namespace

SenderId NextSenderId() {
  static std::atomic<SenderId> last{kUnknownSender};
  return ++last;
}

Piece::Piece(int64_t index, common::Bytes20 hash, int64_t length)
    : Index(index), Hash(hash), Length(length) {
  numBlocks_ = length > 0 ? (length + kBlockSize - 1) / kBlockSize : 0;
  markAllMissing();
}

void Piece::Renew(int64_t index, const common::Bytes20& hash, int64_t length) {
  Index = index;
  Hash = hash;
  Length = length;
  numBlocks_ = length > 0 ? (length + kBlockSize - 1) / kBlockSize : 0;
  Reset();
}

void AllBlocksMask(int64_t length, std::vector<uint64_t>& out) {
  const int64_t blocks = length > 0 ? (length + kBlockSize - 1) / kBlockSize : 0;
  out.assign(static_cast<size_t>((blocks + 63) / 64), ~uint64_t{0});
  if (blocks % 64 != 0) out.back() = (uint64_t{1} << (blocks % 64)) - 1;
}

void Piece::markAllMissing() { AllBlocksMask(Length, missing_); }

Piece NewPiece(int64_t index, common::Bytes20 hash, int64_t length) { return Piece(index, hash, length); }

Block Piece::GetBlock(int64_t i) const {
  Block b;
  b.Begin = i * kBlockSize;
  b.Length = b.Begin + kBlockSize > Length ? Length - b.Begin : kBlockSize;
  if (!missing(i) && !data_.empty()) {
    b.Data = data_.Sub(static_cast<size_t>(b.Begin), static_cast<size_t>(b.Length));
  }
  return b;
}

common::Status Piece::SetBlock(int64_t begin, std::span<const uint8_t> data, SenderId from) {
  const int64_t b = begin / kBlockSize;
  if (b < 0 || b >= NumBlocks()) return common::Errorf("block index out of range: {}", b);
  const Block block = GetBlock(b);
  if (block.Begin != begin) {
    return common::Errorf("block begin mismatch: expected {}, got {}", block.Begin, begin);
  }
  const auto size = static_cast<int64_t>(data.size());
  if (size != block.Length) {
    return common::Errorf("block length mismatch: expected {}, got {}", block.Length, size);
  }
  if (!missing(b)) {
    common::Print("⚠️  Duplicate block: piece {}, block {}, skipping\n", Index, b);
    return common::Ok();
  }
  if (begin + size > Length) {
    return common::Errorf("write out of bounds: offset {} + {} > {}", begin, size, Length);
  }
  // Page-aligned, so the writer can hand it to the disk without a copy; not
  // zeroed, as every byte is a stored block's before the piece is hashed.
  if (data_.empty()) {
    data_ = common::BufferView::AllocatePageAlignedUninitialized(static_cast<size_t>(Length));
    senders_.assign(static_cast<size_t>(numBlocks_), kUnknownSender);
  }
  copyBlock(data_.mutableData() + begin, data.data(), data.size());
  senders_[static_cast<size_t>(b)] = from;
  missing_[static_cast<size_t>(b / 64)] &= ~(uint64_t{1} << (b % 64));
  ++stored_;
  checkComplete();
  return common::Ok();
}

void Piece::checkComplete() {
  if (stored_ == NumBlocks()) Complete = true;
}

bool Piece::IsComplete() const { return stored_ == NumBlocks(); }

bool Piece::Validate() const {
  if (!Complete) return false;
  const auto have = static_cast<int64_t>(data_.size());
  if (have != Length) {
    common::Print("Piece {} length mismatch: expected {}, got {}\n", Index, Length, have);
    return false;
  }
  return VerifyPiece(Index, Hash, data_.span());
}

bool VerifyPiece(int64_t index, const common::Bytes20& hash, std::span<const uint8_t> data) {
  common::Bytes20 digest{};
  unsigned int digestLen = 0;
  // A failed digest counts as a mismatch, so the piece is fetched again.
  const bool hashed = EVP_Digest(data.data(), data.size(), digest.data(), &digestLen, sha1(), nullptr) == 1;
  common::Print("Piece {} validation - Expected: {}, Got: {}\n", index, common::HexString(hash),
                common::HexString(digest));
  if (!hashed || digest != hash) {
    common::Print("❌ Piece {} validation failed!\n", index);
    return false;
  }
  common::Print("✅ Piece {} validated successfully!\n", index);
  return true;
}

void Piece::Reset() {
  markAllMissing();
  stored_ = 0;
  Complete = false;
  data_ = common::BufferView();
  senders_.clear();
}

bool Piece::HasBlock(int64_t begin) const {
  const int64_t b = begin / kBlockSize;
  return begin >= 0 && begin % kBlockSize == 0 && b < NumBlocks() && !missing(b);
}

void Piece::ReleaseData() {
  data_ = common::BufferView();
  senders_.clear();
}

common::BufferView Piece::TakeData() {
  senders_.clear();
  return std::exchange(data_, common::BufferView());
}

std::vector<SenderId> Piece::Senders() const {
  std::vector<SenderId> out;
  CopySenders(out);
  return out;
}

void Piece::UseBuffer(common::BufferView buffer) {
  if (!data_.empty() || static_cast<int64_t>(buffer.size()) < Length) return;
  data_ = buffer.Sub(0, static_cast<size_t>(Length));
  senders_.assign(static_cast<size_t>(numBlocks_), kUnknownSender);
}

void Piece::CopySenders(std::vector<SenderId>& out) const {
  out.clear();
  for (int64_t b = 0; b < static_cast<int64_t>(senders_.size()); ++b) {
    const SenderId s = senders_[static_cast<size_t>(b)];
    if (s != kUnknownSender && !missing(b)) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::vector<Block> Piece::GetMissingBlocks() const {
  std::vector<Block> missing;
  for (int64_t i = 0; i < NumBlocks(); ++i) {
    if (this->missing(i)) missing.push_back(GetBlock(i));
  }
  return missing;
}

}  // namespace pieces
