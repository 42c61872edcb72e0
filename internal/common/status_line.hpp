#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace common {

// The rate of a growing count over the last few seconds, from samples taken
// as it goes: what the count did lately, not since the start, so that a
// download whose peers left shows 0 within that span.
class RecentRate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RecentRate(Clock::duration span = std::chrono::seconds(5)) : span_(span) {}

  // The count as it stands at `now` (never less than the last one given).
  void Add(Clock::time_point now, int64_t total);
  // Per second from the last sample at least a span before the newest (or
  // the oldest, early on) to the newest; 0 before two samples.
  double PerSecond() const;

 private:
  Clock::duration span_;
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;  // oldest first
};

// What the quiet mode's status line shows.
struct StatusFigures {
  double percent = 0;  // pieces verified, of all
  int64_t verified = 0;
  int64_t total = 0;
  double bytesPerSecond = 0;  // lately (RecentRate)
  int64_t bytesLeft = 0;
  std::size_t downloading = 0;  // peers asked for blocks
  std::size_t connected = 0;
};

// "📊 45.3% (116/256 pieces) | 12.3 MB/s | 3 of 5 peers downloading | ETA 6s":
// "no peers" when none is connected, "ETA --" when nothing arrives.
std::string FormatStatusLine(const StatusFigures& f);

// The line cut to fit `columns` terminal columns, less one (a line that
// filled the row would wrap, and its erase would leave the row above). Wide
// symbols (the emoji, U+1F000 on) count two columns; a cut falls between
// characters. A width of 0 (unknown) leaves the line whole.
std::string FitToWidth(const std::string& line, std::size_t columns);

}  // namespace common
