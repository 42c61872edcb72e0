#include "internal/pieces/checker.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/common/mutex.hpp"

namespace pieces {

namespace {

// One fetch for the whole check rather than a lookup per piece.
const EVP_MD* sha1() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// State shared by the hashing tasks and the thread that waits for them.
struct Shared {
  Shared(file::Writer& w, std::span<const common::Bytes20> h, int64_t pl, int64_t tl, int64_t rs, std::stop_token st,
         const std::vector<bool>& o)
      : writer(w), hashes(h), pieceLength(pl), totalLength(tl), readSize(rs), stop(std::move(st)), only(o),
        found(h.size(), 0) {}

  file::Writer& writer;
  std::span<const common::Bytes20> hashes;
  int64_t pieceLength;
  int64_t totalLength;
  int64_t readSize;
  std::stop_token stop;
  const std::vector<bool>& only;  // read by every task, written by none

  std::atomic<int64_t> next{0};  // the next piece to take
  std::atomic<int64_t> checked{0};
  std::atomic<int64_t> good{0};
  std::atomic<int64_t> bytesRead{0};
  std::atomic<bool> failed{false};
  // One byte per piece, so tasks setting neighbours do not share a word.
  std::vector<uint8_t> found;

  // The only lock here; nothing else is taken while it is held.
  common::Mutex mu;
  std::condition_variable_any done;  // a task finished
  std::optional<common::Error> error GUARDED_BY(mu);
  // Raised under mu, so that the waiter cannot miss the last one.
  std::atomic<int> finished{0};

  int64_t lengthOf(int64_t index) const { return std::min(pieceLength, totalLength - index * pieceLength); }

  void fail(common::Error e) EXCLUDES(mu) {
    common::MutexLock lock(mu);
    if (!error) error = std::move(e);
    failed = true;
  }
};

// Takes pieces in order until none is left: the tasks together walk the
// files front to back, which keeps the kernel's read-ahead in step.
void hashPieces(Shared& s) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(s.readSize, s.pieceLength)));
  const auto count = static_cast<int64_t>(s.hashes.size());
  while (!s.failed.load(std::memory_order_relaxed) && !s.stop.stop_requested()) {
    const int64_t index = s.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= count) break;
    if (!s.only.empty() && !s.only[static_cast<size_t>(index)]) continue;
    const int64_t length = s.lengthOf(index);
    bool whole = ctx && EVP_DigestInit_ex(ctx.get(), sha1(), nullptr) == 1;
    for (int64_t at = 0; whole && at < length; at += static_cast<int64_t>(buf.size())) {
      if (s.stop.stop_requested()) return;
      const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - at));
      auto read = s.writer.ReadPiece(index, at, std::span(buf.data(), n));
      if (!read) {
        s.fail(std::move(read).error());
        return;
      }
      whole = *read && EVP_DigestUpdate(ctx.get(), buf.data(), n) == 1;
      if (*read) s.bytesRead.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    }
    common::Bytes20 digest{};
    unsigned int digestLength = 0;
    if (whole && EVP_DigestFinal_ex(ctx.get(), digest.data(), &digestLength) == 1 &&
        digestLength == digest.size() && digest == s.hashes[static_cast<size_t>(index)]) {
      s.found[static_cast<size_t>(index)] = 1;
      s.good.fetch_add(1, std::memory_order_relaxed);
    }
    s.checked.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

common::Result<std::vector<bool>> CheckPieces(file::Writer& writer, std::span<const common::Bytes20> hashes,
                                              int64_t pieceLength, int64_t totalLength, const CheckOptions& options,
                                              const CheckCallback& onProgress) {
  const auto count = static_cast<int64_t>(hashes.size());
  if (pieceLength <= 0 || totalLength < 0 || count != totalLength / pieceLength + (totalLength % pieceLength != 0 ? 1 : 0)) {
    return common::Errorf("{} digests for {} bytes in pieces of {}", count, totalLength, pieceLength);
  }
  if (!options.Only.empty() && static_cast<int64_t>(options.Only.size()) != count) {
    return common::Errorf("{} flags for {} pieces", options.Only.size(), count);
  }
  const int64_t toCheck =
      options.Only.empty() ? count : std::count(options.Only.begin(), options.Only.end(), true);
  Shared s(writer, hashes, pieceLength, totalLength, std::max<int64_t>(options.ReadSize, 1), options.Stop,
           options.Only);

  int tasks = options.Tasks > 0 ? options.Tasks : static_cast<int>(std::thread::hardware_concurrency());
  tasks = static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(tasks, toCheck), 1, kMaxCheckTasks));

  const auto snapshot = [&] {
    return CheckProgress{toCheck, s.checked.load(), s.good.load(), s.bytesRead.load()};
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<size_t>(tasks));
    for (int i = 0; i < tasks; ++i) {
      workers.emplace_back([&s] {
        hashPieces(s);
        {
          common::MutexLock lock(s.mu);
          ++s.finished;
        }
        s.done.notify_one();
      });
    }
    // The callback runs here, not on a hashing task: the caller needs no
    // lock of its own, and a slow callback holds up no read.
    common::UniqueLock lock(s.mu);
    while (!s.done.wait_for(lock, options.ProgressInterval, [&] { return s.finished.load() == tasks; })) {
      if (!onProgress) continue;
      lock.unlock();
      onProgress(snapshot());
      lock.lock();
    }
  }
  {
    common::MutexLock lock(s.mu);
    if (s.error) return *s.error;
  }
  if (options.Stop.stop_requested()) return common::Errorf("stopped");
  if (onProgress) onProgress(snapshot());
  return std::vector<bool>(s.found.begin(), s.found.end());
}

}  // namespace pieces
