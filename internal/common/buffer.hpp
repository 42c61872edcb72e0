#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <mutex>
#include <utility>
#include <span>
#include <string_view>
#include <vector>

#include "internal/common/mutex.hpp"

namespace common {

// 20 raw bytes: an info hash or a peer id.
using Bytes20 = std::array<uint8_t, 20>;

// A slice of a reference-counted byte buffer. Slices share the buffer, so a
// frame read from a socket can be handed on in parts without copying; the
// buffer is freed when its last slice goes.
class BufferView {
 public:
  BufferView() = default;

  // A fresh zero-filled buffer of n bytes, viewed whole. calloc skips the
  // zeroing where the memory comes fresh (and so zeroed) from the system.
  static BufferView Allocate(std::size_t n) {
    BufferView v;
    if (n > 0) {
      auto* p = static_cast<uint8_t*>(std::calloc(n, 1));
      if (p == nullptr) throw std::bad_alloc();
      v.owner_ = std::shared_ptr<uint8_t[]>(p, std::free);
    }
    v.size_ = n;
    return v;
  }

  // Zero-filled like Allocate, starting on a page boundary and padded to
  // whole pages: memory that a file can be written from with direct I/O.
  // Freed buffers are kept for reuse (PageBufferPool), because fresh pages
  // cost a fault each on first touch.
  static BufferView AllocatePageAligned(std::size_t n);
  // As AllocatePageAligned, but the content is undefined until written: for
  // a buffer whose every byte is written before it is read, where zeroing
  // would cost as much as the copy that fills it.
  static BufferView AllocatePageAlignedUninitialized(std::size_t n);

  // A fresh buffer of n bytes whose content is undefined until written: for
  // buffers that are filled before they are read.
  static BufferView AllocateUninitialized(std::size_t n) {
    BufferView v;
    // One allocation for the bytes and the count together.
    if (n > 0) v.owner_ = std::make_shared_for_overwrite<uint8_t[]>(n);
    v.size_ = n;
    return v;
  }

  static BufferView Copy(std::span<const uint8_t> bytes) {
    BufferView v = Allocate(bytes.size());
    if (!bytes.empty()) std::memcpy(v.owner_.get(), bytes.data(), bytes.size());
    return v;
  }

  const uint8_t* data() const { return owner_ ? owner_.get() + offset_ : nullptr; }
  // Writable access for the one who allocated the buffer and fills it.
  uint8_t* mutableData() { return owner_ ? owner_.get() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data(), size_}; }
  std::string_view str() const { return {reinterpret_cast<const char*>(data()), size_}; }
  uint8_t operator[](std::size_t i) const { return data()[i]; }

  // The bytes [offset, offset+len) of this view, sharing the buffer.
  // The range must lie inside the view.
  BufferView Sub(std::size_t offset, std::size_t len) const {
    BufferView v = *this;
    v.offset_ += offset;
    v.size_ = len;
    return v;
  }
  BufferView Sub(std::size_t offset) const { return Sub(offset, size_ - offset); }

 private:
  std::shared_ptr<uint8_t[]> owner_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// Page-aligned buffers kept after use for the next allocation of the same
// size, at most kMaxBytes of them; beyond that they are freed. Safe from any
// task.
class PageBufferPool {
 public:
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

  static PageBufferPool& Instance();
  // Padded size bytes, page-aligned, content undefined; never null.
  uint8_t* Take(std::size_t padded);
  void Give(uint8_t* p, std::size_t padded);
  // Bytes kept for reuse now.
  std::size_t KeptBytes();

 private:
  Mutex mu_;
  std::vector<std::pair<std::size_t, uint8_t*>> free_ GUARDED_BY(mu_);
  std::size_t kept_ GUARDED_BY(mu_) = 0;
};

inline BufferView BufferView::AllocatePageAlignedUninitialized(std::size_t n) {
  BufferView v;
  if (n > 0) {
    const std::size_t padded = (n + PageBufferPool::kPage - 1) / PageBufferPool::kPage * PageBufferPool::kPage;
    uint8_t* p = PageBufferPool::Instance().Take(padded);
    v.owner_ = std::shared_ptr<uint8_t[]>(p, [padded](uint8_t* q) { PageBufferPool::Instance().Give(q, padded); });
  }
  v.size_ = n;
  return v;
}

inline BufferView BufferView::AllocatePageAligned(std::size_t n) {
  BufferView v = AllocatePageAlignedUninitialized(n);
  if (n > 0) std::memset(v.mutableData(), 0, n);
  return v;
}

}  // namespace common
