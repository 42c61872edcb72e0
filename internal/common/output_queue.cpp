#include "internal/common/output_queue.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace common {

OutputQueue::OutputQueue(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  writer_ = std::thread([this] { run(); });
}

OutputQueue::~OutputQueue() {
  Drain();
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void OutputQueue::Append(std::string_view text) {
  if (text.empty()) return;
  bool wake;
  {
    UniqueLock lock(mu_);
    changed_.wait(lock, [&]() REQUIRES(mu_) {
      return pending_.size() + writing_ + text.size() <= capacity_ || (pending_.empty() && writing_ == 0);
    });
    wake = pending_.empty() || pending_.size() + text.size() >= kBatch;
    pending_.append(text);
  }
  if (wake) changed_.notify_all();
}

void OutputQueue::Nudge() {
  {
    MutexLock lock(mu_);
    if (pending_.empty()) return;
    nudged_ = true;
  }
  changed_.notify_all();
}

void OutputQueue::Drain() {
  UniqueLock lock(mu_);
  ++draining_;
  changed_.notify_all();
  changed_.wait(lock, [&]() REQUIRES(mu_) { return pending_.empty() && writing_ == 0; });
  --draining_;
}

bool OutputQueue::DrainUnlessStalled(std::chrono::milliseconds stalled) {
  UniqueLock lock(mu_);
  ++draining_;
  changed_.notify_all();
  bool drained = false;
  for (;;) {
    const std::uint64_t before = written_;
    changed_.wait_for(lock, stalled, [&]() REQUIRES(mu_) {
      return (pending_.empty() && writing_ == 0) || written_ != before;
    });
    drained = pending_.empty() && writing_ == 0;
    if (drained || written_ == before) break;  // done, or nothing taken all that while
  }
  --draining_;
  return drained;
}

void OutputQueue::run() {
  std::string batch;
  UniqueLock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&]() REQUIRES(mu_) { return !pending_.empty() || stop_; });
    if (pending_.empty()) return;  // stopped, all written
    // A batch gathers for a moment, unless it is full or someone waits.
    changed_.wait_for(lock, kLag, [&]() REQUIRES(mu_) {
      return pending_.size() >= kBatch || draining_ > 0 || nudged_ || stop_;
    });
    nudged_ = false;
    batch.clear();
    batch.swap(pending_);
    writing_ = batch.size();
    lock.unlock();
    changed_.notify_all();  // room for appenders
    writeAll(batch);
    lock.lock();
    written_ += writing_;  // what failed counts as done
    writing_ = 0;
    changed_.notify_all();  // drained, perhaps
  }
}

void OutputQueue::writeAll(std::string_view text) {
  while (!text.empty()) {
    // In pieces, so that a drain sees a slow reader's progress.
    constexpr std::size_t kPiece = std::size_t{16} << 10;
    const ssize_t n = ::write(fd_, text.data(), std::min(text.size(), kPiece));
    if (n > 0) {
      const auto done = static_cast<std::size_t>(n);
      text.remove_prefix(done);
      {
        MutexLock lock(mu_);
        writing_ -= done;
        written_ += done;
      }
      changed_.notify_all();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking by whoever gave it to us: wait here,
      // on this thread, where waiting holds no one up.
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    return;  // closed, full, gone: the rest is dropped
  }
}

}  // namespace common
