#include "internal/webseed/source.hpp"

#include <algorithm>
#include <bit>
#include <tuple>

#include "internal/common/console.hpp"
#include "internal/webseed/ranges.hpp"

namespace webseed {

namespace {

// Two ranges out per seed: a new request's round trip overlaps the other's
// transfer.
constexpr std::size_t kInFlight = 2;
constexpr int64_t kFirstRange = int64_t{1} << 20;
constexpr int64_t kMaxRange = int64_t{16} << 20;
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
    seed.shown = common::EscapeBytes(url);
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
  // The first seeds not dropped are the ones used; a later one takes the
  // place of one dropped.
  for (Seed& seed : seeds_) {
    if (seed.state == State::Dropped) continue;
    if (++inUse > kMaxInUse) break;
    if (seed.state == State::Resting && now >= seed.restUntil) seed.state = State::Ready;
    if (seed.state == State::Ready) fill(seed);
  }
}

void Sources::fill(Seed& seed) {
  while (!stopped_ && seed.state == State::Ready && seed.runs.size() < kInFlight &&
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
  if (count == 0) return false;
  auto ranges = RangesForPieces(seed.url, files_, pieceLength_, first, first + count - 1);
  if (!ranges) {
    common::Notice("⚠️ Web seed {}: {}; not tried again\n", seed.shown, ranges.error());
    seed.state = State::Dropped;
    dropRuns(seed);
    return false;
  }
  for (int64_t i = first; i < first + count; ++i) manager_.MarkPieceAsPending(i);
  if (!seed.announced) {
    seed.announced = true;
    common::Notice("🌐 Fetching from web seed {}\n", seed.shown);
  }
  Run& run = seed.runs.emplace_back();
  run.serial = ++serial_;
  run.first = first;
  run.count = count;
  run.length = std::min(totalLength_, (first + count) * pieceLength_) - first * pieceLength_;
  run.buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(run.length));
  run.started = Clock::now();
  run.left = ranges->size();
  seed.next = first + count;
  const double slowest = std::max(kSlowestRate, rate(seed).value_or(0) / kSlowdown);
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
      kDeadlineBase + std::chrono::duration<double>(static_cast<double>(run.length) / slowest));
  // Every request is out before any report: a fetch reports on a later turn
  // of the loop, never inside Fetch.
  for (const RangeRequest& r : *ranges) {
    FetchRequest request{.Url = r.Url,
                         .Offset = r.FileOffset,
                         .Into = std::span(run.buffer.get() + r.SpanOffset, static_cast<size_t>(r.Length)),
                         .Deadline = deadline};
    run.fetches.push_back(fetcher_.Fetch(
        std::move(request), [this, alive = alive_, seedIndex = seed.index, serial = run.serial](FetchResult result) {
          if (*alive) onFetched(seedIndex, serial, result);
        }));
  }
  return true;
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
  if (--run->left == 0) finishRun(seed, run);
}

void Sources::finishRun(Seed& seed, std::list<Run>::iterator it) {
  Run run = std::move(*it);
  seed.runs.erase(it);
  seed.failures = 0;
  seed.samples.push_back({run.started, Clock::now(), run.length});
  if (seed.samples.size() > kRateSamples) seed.samples.pop_front();
  bool storing = true;
  for (int64_t index = run.first; index < run.first + run.count; ++index) {
    if (!storing) {
      manager_.ReleasePiece(index, false);
      continue;
    }
    const int64_t length = manager_.CopyMissingMask(index, missing_);
    const uint8_t* piece = run.buffer.get() + (index - run.first) * pieceLength_;
    // Only missing blocks: one a peer stored meanwhile is not stored twice.
    for (std::size_t w = 0; storing && w < missing_.size(); ++w) {
      for (uint64_t bits = missing_[w]; storing && bits != 0; bits &= bits - 1) {
        const int64_t begin = (static_cast<int64_t>(w) * 64 + std::countr_zero(bits)) * pieces::kBlockSize;
        const int64_t size = std::min(pieces::kBlockSize, length - begin);
        auto stored = manager_.StoreBlock(index, begin, std::span(piece + begin, static_cast<size_t>(size)), seed.id);
        // A failed store means the storage failed: the download ends on its own.
        if (!stored) {
          storing = false;
        } else if (stored->Completed && !submit_(std::move(*stored->Completed))) {
          storing = false;
        }
      }
    }
    if (!storing && manager_.GetPieceState(index) == pieces::PieceState::Pending) manager_.ReleasePiece(index, false);
  }
  if (!storing) return;
  Tick();
}

void Sources::failed(Seed& seed, const FetchResult& result) {
  dropRuns(seed);
  ++seed.failures;
  const std::string_view reason = Describe(result.Outcome);
  if (seed.failures >= kMaxTries) {
    common::Notice("⚠️ Web seed {}: {}; not tried again\n", seed.shown, reason);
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
  common::Notice("⚠️ Web seed {}: {}; tried again in {} s\n", seed.shown, reason, seconds);
}

void Sources::dropRuns(Seed& seed) {
  // Out of the list before the cancels: a cancelled fetch that reports at
  // once finds no run.
  std::list<Run> runs = std::move(seed.runs);
  seed.runs.clear();
  for (Run& run : runs) {
    for (Fetcher::Id id : run.fetches) fetcher_.Cancel(id);
    for (int64_t i = run.first; i < run.first + run.count; ++i) manager_.ReleasePiece(i, false);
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
