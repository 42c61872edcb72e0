#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "internal/common/mutex.hpp"
#include "internal/common/stop.hpp"

namespace common {

enum class OfferStatus { Taken, Closed, Full };
enum class RecvStatus { Item, Closed, Stopped, Timeout };

// A bounded, closable queue between tasks. Capacity 0 is a hand-over: a
// Send returns only once a receiver has taken the item. Every blocking call
// is woken by the caller's stop token; a closed queue still yields the items
// it holds, then reports Closed.
template <typename T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Offers without waiting. Closed covers both a closed queue and a stop
  // already requested on `stop`.
  OfferStatus TryOffer(T item, std::stop_token stop = {}) { return TryOfferKeeping(item, stop); }

  // The same, but the item is moved from only when it is Taken: on Full the
  // caller still holds it.
  OfferStatus TryOfferKeeping(T& item, std::stop_token stop = {}) {
    {
      MutexLock lock(mu_);
      if (closed_ || stop.stop_requested()) return OfferStatus::Closed;
      if (!hasRoomLocked(true)) return OfferStatus::Full;
      items_.push_back(std::move(item));
      ++pushed_;
    }
    notifyAll();
    return OfferStatus::Taken;
  }

  // Waits for room (and, at capacity 0, for a receiver to take the item).
  // False when the queue was closed or `stop` was requested first; the item
  // is then not delivered.
  bool Send(T item, std::stop_token stop) {
    UniqueLock lock(mu_);
    if (!cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return closed_ || hasRoomLocked(false); })) return false;
    if (closed_) return false;
    items_.push_back(std::move(item));
    const uint64_t mine = ++pushed_;
    lock.unlock();
    notifyAll();
    if (capacity_ > 0) return true;
    lock.lock();
    if (cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return taken_ >= mine; })) return true;
    // Stopped before anyone took it: withdraw it if it is still queued.
    if (taken_ < mine && !items_.empty()) {
      items_.pop_back();
      --pushed_;
      return false;
    }
    return taken_ >= mine;
  }

  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      MutexLock lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(popLocked());
    }
    notifyAll();
    return out;
  }

  RecvStatus Receive(T& out, std::stop_token stop) {
    return ReceiveUntil(out, stop, Clock::time_point::max());
  }

  RecvStatus ReceiveUntil(T& out, std::stop_token stop, Clock::time_point deadline) {
    UniqueLock lock(mu_);
    ++waitingReceivers_;
    bool ready;
    if (deadline == Clock::time_point::max()) {
      ready = cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
    } else {
      ready = cv_.wait_until(lock, stop, deadline, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
    }
    --waitingReceivers_;
    if (!items_.empty()) {
      out = popLocked();
      lock.unlock();
      notifyAll();
      return RecvStatus::Item;
    }
    if (closed_) return RecvStatus::Closed;
    if (!ready && stop.stop_requested()) return RecvStatus::Stopped;
    return stop.stop_requested() ? RecvStatus::Stopped : RecvStatus::Timeout;
  }

  // Idempotent. Queued items stay receivable.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    notifyAll();
  }

  bool IsClosed() {
    MutexLock lock(mu_);
    return closed_;
  }

  std::size_t Size() {
    MutexLock lock(mu_);
    return items_.size();
  }

  // The waker is notified on every push, pop and close.
  void AddWaker(std::shared_ptr<Waker> waker) {
    MutexLock lock(mu_);
    wakers_.push_back(std::move(waker));
  }

 private:
  // At capacity 0 a non-blocking offer only succeeds when a receiver is
  // already waiting for it; a blocking send may park one item.
  bool hasRoomLocked(bool nonBlocking) const REQUIRES(mu_) {
    if (capacity_ > 0) return items_.size() < capacity_;
    if (nonBlocking) return items_.empty() && waitingReceivers_ > 0;
    return items_.empty();
  }

  T popLocked() REQUIRES(mu_) {
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    return v;
  }

  void notifyAll() EXCLUDES(mu_) {
    cv_.notify_all();
    std::vector<std::shared_ptr<Waker>> wakers;
    {
      MutexLock lock(mu_);
      wakers = wakers_;
    }
    for (auto& w : wakers) w->Notify();
  }

  const std::size_t capacity_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t pushed_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  int waitingReceivers_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<Waker>> wakers_ GUARDED_BY(mu_);
};

}  // namespace common
