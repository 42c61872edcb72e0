#include "internal/common/buffer.hpp"

namespace common {

PageBufferPool& PageBufferPool::Instance() {
  // Never destroyed: buffers may be given back by tasks that outlive main.
  static auto* pool = new PageBufferPool();
  return *pool;
}

uint8_t* PageBufferPool::Take(std::size_t padded) {
  {
    MutexLock lock(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->first != padded) continue;
      uint8_t* p = it->second;
      free_.erase(it);
      kept_ -= padded;
      return p;
    }
  }
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(kPage, padded));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void PageBufferPool::Give(uint8_t* p, std::size_t padded) {
  {
    MutexLock lock(mu_);
    if (kept_ + padded <= kMaxBytes) {
      free_.emplace_back(padded, p);
      kept_ += padded;
      return;
    }
  }
  std::free(p);
}

std::size_t PageBufferPool::KeptBytes() {
  MutexLock lock(mu_);
  return kept_;
}

}  // namespace common
