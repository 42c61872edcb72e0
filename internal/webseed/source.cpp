#include "internal/webseed/source.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "internal/common/console.hpp"
#include "internal/webseed/ranges.hpp"

namespace webseed {

namespace {

// Two ranges out per seed: a new request's round trip overlaps the other's
// transfer.
constexpr std::size_t kInFlight = 2;
constexpr int64_t kFirstRange = int64_t{1} << 20;
// Bytes go to the pieces as they arrive, so a range's length costs no
// memory: only the pieces it holds from the peers bound it.
constexpr int64_t kMaxRange = int64_t{64} << 20;
// A range is sized to this much of its seed's rate.
constexpr auto kRangeTime = std::chrono::seconds(1);
constexpr std::size_t kRateSamples = 4;
constexpr int kMaxTries = 5;
constexpr auto kDefaultRetryAfter = std::chrono::seconds(30);
constexpr auto kMaxRetryAfter = std::chrono::seconds(300);
// A transfer's deadline: a connect's worth, and the range at a slow rate,
// or at an eighth of the seed's own once it is known: a seed that stalls
// holds its pieces from the peers for seconds, not minutes.
constexpr auto kDeadlineBase = std::chrono::seconds(30);
constexpr double kSlowestRate = 64 * 1024;
constexpr double kSlowdown = 8;

}  // namespace

Sources::Sources(asio::io_context& loop, std::vector<std::string> urls, std::vector<file::FileInfo> files,
                 int64_t pieceLength, pieces::Manager& manager, Submit submit, Options options)
    : files_(std::move(files)),
      pieceLength_(std::max<int64_t>(1, pieceLength)),
      totalLength_(files_.empty() ? 0 : files_.back().Offset + files_.back().Length),
      manager_(manager),
      submit_(std::move(submit)),
      options_(std::move(options)),
      fetcher_(loop) {
  for (std::string& url : urls) {
    Seed& seed = seeds_.emplace_back();
    seed.index = seeds_.size() - 1;
    seed.shown = common::EscapeBytes(common::RedactedUrl(url));
    seed.url = std::move(url);
    seed.id = pieces::NextSenderId();
  }
}

Sources::~Sources() {
  Stop();
  *alive_ = false;
}

void Sources::Stop() {
  stopped_ = true;
  for (Seed& seed : seeds_) dropRuns(seed);
}

std::size_t Sources::InUse() const {
  const auto alive = std::count_if(seeds_.begin(), seeds_.end(), [](const Seed& s) { return s.state != State::Dropped; });
  return std::min(static_cast<std::size_t>(alive), kMaxInUse);
}

void Sources::Tick() {
  if (stopped_) return;
  const auto now = Clock::now();
  std::size_t inUse = 0;
  // The first seeds neither dropped nor resting are the ones used; a later
  // one takes the place of one dropped or resting, so a list that opens with
  // dead mirrors reaches a live one at once, not after their every try.
  for (Seed& seed : seeds_) {
    if (seed.state == State::Dropped) continue;
    if (seed.state == State::Resting && now >= seed.restUntil) seed.state = State::Ready;
    if (seed.state == State::Resting) continue;
    if (++inUse > kMaxInUse) break;
    if (seed.state == State::Ready) {
      resume(seed);
      fill(seed);
    }
  }
}

void Sources::resume(Seed& seed) {
  if (options_.MayFetch && !options_.MayFetch()) return;
  for (Run& run : seed.runs) {
    for (Part& part : run.parts) {
      if (!part.paused) continue;
      part.paused = false;
      fetcher_.Resume(part.id);
    }
  }
}

void Sources::fill(Seed& seed) {
  while (!stopped_ && !storageClosed_ && seed.state == State::Ready && seed.runs.size() < kInFlight &&
         (!options_.MayFetch || options_.MayFetch())) {
    if (!startRun(seed)) return;
  }
}

std::optional<double> Sources::rate(const Seed& seed) {
  if (seed.samples.empty()) return std::nullopt;
  // Bytes over the time its last ranges took together: with two out at
  // once, their spans overlap and this is the seed's rate, not a range's.
  int64_t sum = 0;
  auto from = seed.samples.front().start, to = seed.samples.front().end;
  for (const Sample& s : seed.samples) {
    sum += s.bytes;
    from = std::min(from, s.start);
    to = std::max(to, s.end);
  }
  return static_cast<double>(sum) / std::max(std::chrono::duration<double>(to - from).count(), 1e-3);
}

int64_t Sources::nextRunPieces(const Seed& seed) const {
  int64_t bytes = kFirstRange;
  if (const auto r = rate(seed)) {
    bytes = static_cast<int64_t>(*r * std::chrono::duration<double>(kRangeTime).count());
  }
  const int64_t most = std::max<int64_t>(1, kMaxRange / pieceLength_);
  return std::clamp<int64_t>(bytes / pieceLength_, 1, most);
}

bool Sources::startRun(Seed& seed) {
  const int64_t want = nextRunPieces(seed);
  auto [first, count] = manager_.FirstFreeRun(seed.next, want);
  if (count == 0 && seed.next > 0) std::tie(first, count) = manager_.FirstFreeRun(0, want);
  std::vector<int64_t> shared;
  if (count > 0) {
    count = claim(first, count, want, shared);
  } else if (options_.TakeOver) {
    // The endgame: a piece at a slow peer comes sooner from here.
    first = options_.TakeOver([this](int64_t i) { return holds(i); });
    if (first >= 0) {
      count = 1;
      shared.push_back(first);
    }
  }
  if (count == 0) return false;
  auto ranges = RangesForPieces(seed.url, files_, pieceLength_, first, first + count - 1);
  if (!ranges) {
    common::Notice("⚠️ Web seed {}: {}; not tried again\n", seed.shown, ranges.error());
    seed.state = State::Dropped;
    dropRuns(seed);
    releaseOwn(first, count, shared);
    return false;
  }
  if (!seed.announced) {
    seed.announced = true;
    common::Notice("🌐 Fetching from web seed {}\n", seed.shown);
  }
  Run& run = seed.runs.emplace_back();
  run.serial = ++serial_;
  run.first = first;
  run.count = count;
  run.shared = std::move(shared);
  run.length = std::min(totalLength_, (first + count) * pieceLength_) - first * pieceLength_;
  run.started = Clock::now();
  seed.next = first + count;
  const double slowest = std::max(kSlowestRate, rate(seed).value_or(0) / kSlowdown);
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
      kDeadlineBase + std::chrono::duration<double>(static_cast<double>(run.length) / slowest));
  // Every request is out before any report: a fetch reports on a later turn
  // of the loop, never inside Fetch, and its sink runs only inside libcurl.
  run.parts.resize(ranges->size());
  for (std::size_t k = 0; k < ranges->size(); ++k) {
    const RangeRequest& r = (*ranges)[k];
    Part& part = run.parts[k];
    part.at = r.SpanOffset;
    part.length = r.Length;
    part.zeros = isPadding(first * pieceLength_ + r.SpanOffset);
    if (part.zeros) continue;
    ++run.left;
    FetchRequest request{
        .Url = r.Url,
        .Offset = r.FileOffset,
        .Length = r.Length,
        .Sink = [this, alive = alive_, seedIndex = seed.index, serial = run.serial, k](std::span<const uint8_t> data) {
          return *alive ? take(seedIndex, serial, k, data) : SinkAnswer::Refuse;
        },
        .Deadline = deadline};
    run.parts[k].id = fetcher_.Fetch(
        std::move(request), [this, alive = alive_, seedIndex = seed.index, serial = run.serial](FetchResult result) {
          if (*alive) onFetched(seedIndex, serial, result);
        });
  }
  // Padding is all zeros, and no seed serves it.
  static const std::array<uint8_t, pieces::kBlockSize> kZeros{};
  for (Part& part : run.parts) {
    for (int64_t end = part.at + part.length; part.zeros && part.at < end && !storageClosed_;) {
      const auto n = static_cast<std::size_t>(std::min<int64_t>(pieces::kBlockSize, end - part.at));
      if (!consume(seed, run, part, std::span(kZeros.data(), n))) storageClosed_ = true;
    }
  }
  if (run.left == 0) finishRun(seed, std::prev(seed.runs.end()));
  return true;
}

bool Sources::isPadding(int64_t at) const {
  // The first file that ends past `at`: empty files end where they start.
  const auto it = std::upper_bound(files_.begin(), files_.end(), at,
                                   [](int64_t x, const file::FileInfo& f) { return x < f.Offset + f.Length; });
  return it != files_.end() && it->Pad;
}

void Sources::onFetched(std::size_t seedIndex, uint64_t serial, const FetchResult& result) {
  Seed& seed = seeds_[seedIndex];
  const auto run = std::find_if(seed.runs.begin(), seed.runs.end(), [&](const Run& r) { return r.serial == serial; });
  // Gone: the run was ended here (a failure, a drop, Stop) and this is its
  // cancelled fetch reporting.
  if (run == seed.runs.end() || result.Outcome == FetchOutcome::Cancelled) return;
  if (!result.Ok()) {
    failed(seed, result);
    return;
  }
  if (--run->left == 0) {
    finishRun(seed, run);
    Tick();
  }
}

SinkAnswer Sources::take(std::size_t seedIndex, uint64_t serial, std::size_t partIndex, std::span<const uint8_t> data) {
  Seed& seed = seeds_[seedIndex];
  const auto run = std::find_if(seed.runs.begin(), seed.runs.end(), [&](const Run& r) { return r.serial == serial; });
  if (run == seed.runs.end() || stopped_ || storageClosed_) return SinkAnswer::Refuse;
  Part& part = run->parts[partIndex];
  if (options_.MayFetch && !options_.MayFetch()) {
    part.paused = true;
    return SinkAnswer::Pause;
  }
  if (!consume(seed, *run, part, data)) {
    // The download ends on its own; Stop cancels what is left.
    storageClosed_ = true;
    return SinkAnswer::Refuse;
  }
  return SinkAnswer::Took;
}

bool Sources::consume(const Seed& seed, Run& run, Part& part, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const int64_t at = run.first * pieceLength_ + part.at;  // in the torrent
    const int64_t index = at / pieceLength_;
    const int64_t begin = (at - index * pieceLength_) / pieces::kBlockSize * pieces::kBlockSize;
    const int64_t length = std::min({pieces::kBlockSize, pieceLength_ - begin, totalLength_ - index * pieceLength_ - begin});
    const int64_t into = at - index * pieceLength_ - begin;
    const auto n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(data.size()), length - into));
    // A whole block in one hand-over goes straight from libcurl's buffer.
    const bool ok = into == 0 && static_cast<int64_t>(n) == length
                        ? store(seed, run, index, begin, data.first(n))
                        : stage(seed, run, index, begin, length, into, data.first(n));
    if (!ok) return false;
    part.at += static_cast<int64_t>(n);
    data = data.subspan(n);
  }
  return true;
}

bool Sources::stage(const Seed& seed, Run& run, int64_t index, int64_t begin, int64_t length, int64_t into,
                    std::span<const uint8_t> bytes) {
  const int64_t start = index * pieceLength_ + begin;
  auto it = std::find_if(run.staged.begin(), run.staged.end(), [&](const Staged& s) { return s.start == start; });
  if (it == run.staged.end()) {
    Staged& fresh = run.staged.emplace_back();
    fresh.start = start;
    if (spareBlocks_.empty()) {
      fresh.bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<std::size_t>(pieces::kBlockSize));
    } else {
      fresh.bytes = std::move(spareBlocks_.back());
      spareBlocks_.pop_back();
    }
    it = std::prev(run.staged.end());
  }
  std::memcpy(it->bytes.get() + into, bytes.data(), bytes.size());
  it->filled += static_cast<int64_t>(bytes.size());
  if (it->filled < length) return true;
  std::unique_ptr<uint8_t[]> whole = std::move(it->bytes);
  run.staged.erase(it);
  const bool ok = store(seed, run, index, begin, std::span(whole.get(), static_cast<std::size_t>(length)));
  spareBlocks_.push_back(std::move(whole));
  return ok;
}

bool Sources::store(const Seed& seed, const Run& run, int64_t index, int64_t begin, std::span<const uint8_t> bytes) {
  // Only a missing block: one a peer stored meanwhile is not stored twice.
  if (!manager_.BlockMissing(index, begin)) return true;
  auto stored = manager_.StoreBlock(index, begin, bytes, seed.id);
  if (!stored) return false;
  if (options_.Stored && isShared(run.shared, index)) {
    options_.Stored(index, begin, stored->Completed.has_value());
  }
  return !stored->Completed || submit_(std::move(*stored->Completed));
}

int64_t Sources::claim(int64_t first, int64_t free, int64_t most, std::vector<int64_t>& shared) {
  int64_t end = first + free;
  for (int64_t i = first; i < end; ++i) manager_.MarkPieceAsPending(i);
  // A piece a peer fetches does not end the run: the range through it costs
  // less than another round trip, and a slow peer's piece comes sooner so.
  while (end - first < most) {
    if (manager_.GetPieceState(end) == pieces::PieceState::Pending && !holds(end) &&
        (!options_.MayShare || options_.MayShare(end))) {
      shared.push_back(end++);
      continue;
    }
    const auto [next, count] = manager_.FirstFreeRun(end, most - (end - first));
    if (next != end || count == 0) break;
    for (int64_t i = next; i < next + count; ++i) manager_.MarkPieceAsPending(i);
    end += count;
  }
  return end - first;
}

bool Sources::isShared(const std::vector<int64_t>& shared, int64_t index) {
  return std::find(shared.begin(), shared.end(), index) != shared.end();
}

void Sources::releaseOwn(int64_t first, int64_t count, const std::vector<int64_t>& shared) {
  // They start again from nothing: a seed takes up only pieces with no
  // block, so one left partial could wait for a peer that never comes. A
  // piece taken over stays its peer's.
  for (int64_t i = first; i < first + count; ++i) {
    if (!isShared(shared, i)) manager_.ReleasePiece(i, false);
  }
}

bool Sources::holds(int64_t index) const {
  for (const Seed& seed : seeds_) {
    for (const Run& run : seed.runs) {
      if (index >= run.first && index < run.first + run.count) return true;
    }
  }
  return false;
}

void Sources::finishRun(Seed& seed, std::list<Run>::iterator it) {
  // Every block of it went to its piece as it came.
  seed.failures = 0;
  seed.samples.push_back({it->started, Clock::now(), it->length});
  if (seed.samples.size() > kRateSamples) seed.samples.pop_front();
  seed.runs.erase(it);
}

void Sources::failed(Seed& seed, const FetchResult& result) {
  dropRuns(seed);
  ++seed.failures;
  const std::string_view reason = Describe(result.Outcome);
  if (result.Outcome == FetchOutcome::Untrusted) {
    // The certificate stays what it is for the run: its reason, once.
    common::Notice("⚠️ Web seed {}: {} ({}); not tried again\n", seed.shown, reason,
                   common::EscapeBytes(result.Detail));
    seed.state = State::Dropped;
    Tick();
    return;
  }
  // "network error" alone names no cause: curl's own words say which.
  std::string said(reason);
  if (result.Outcome == FetchOutcome::NetworkError && !result.Detail.empty()) {
    said += fmt::format(" ({})", common::EscapeBytes(result.Detail));
  }
  if (seed.failures >= kMaxTries) {
    common::Notice("⚠️ Web seed {}: {}; not tried again\n", seed.shown, said);
    seed.state = State::Dropped;
    Tick();  // a seed not used so far may take its place
    return;
  }
  std::chrono::steady_clock::duration wait;
  if (result.Outcome == FetchOutcome::Unavailable) {
    wait = std::min<std::chrono::steady_clock::duration>(result.RetryAfter.value_or(kDefaultRetryAfter),
                                                         kMaxRetryAfter);
  } else {
    wait = options_.Rest * (int64_t{1} << (seed.failures - 1));
  }
  seed.state = State::Resting;
  seed.restUntil = Clock::now() + wait;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  common::Notice("⚠️ Web seed {}: {}; tried again in {} s\n", seed.shown, said, seconds);
  Tick();  // a seed not used so far takes its place while it rests
}

void Sources::dropRuns(Seed& seed) {
  // Out of the list before the cancels: a cancelled fetch that reports at
  // once finds no run.
  std::list<Run> runs = std::move(seed.runs);
  seed.runs.clear();
  for (Run& run : runs) {
    for (const Part& part : run.parts) fetcher_.Cancel(part.id);
    releaseOwn(run.first, run.count, run.shared);
    for (Staged& s : run.staged) spareBlocks_.push_back(std::move(s.bytes));
  }
}

bool Sources::OnPieceFailed(int64_t index, std::span<const pieces::SenderId> senders) {
  if (senders.size() != 1) return false;
  for (Seed& seed : seeds_) {
    if (seed.id != senders.front() || seed.state == State::Dropped) continue;
    common::Notice("❌ Web seed {}: piece {} failed verification; not used again\n", seed.shown, index);
    seed.state = State::Dropped;
    dropRuns(seed);
    Tick();
    return true;
  }
  return false;
}

}  // namespace webseed
