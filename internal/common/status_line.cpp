/*
 * Turns a growing count and a set of figures into one line of terminal text. RecentRate keeps a
 * short window of samples and divides the growth across it by the time it spans. FormatStatusLine
 * renders a StatusFigures, and FitToWidth cuts a line by columns rather than bytes. Nothing here
 * takes a lock.
 */
#include "internal/common/status_line.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/common/console.hpp"

namespace common {

void RecentRate::Add(Clock::time_point now, int64_t total) {
  samples_.emplace_back(now, total);
  // One sample at or before the span's start stays: the rate covers it all.
  while (samples_.size() > 2 && samples_[1].first <= now - span_) samples_.pop_front();
}

double RecentRate::PerSecond() const {
  if (samples_.size() < 2) return 0;
  const auto& [t0, c0] = samples_.front();
  const auto& [t1, c1] = samples_.back();
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  // Two samples from the same instant give 0 instead of a division by zero.
  return seconds > 0 ? static_cast<double>(c1 - c0) / seconds : 0;
}

std::string FormatStatusLine(const StatusFigures& f) {
  const std::string peers =
      f.connected == 0 ? "no peers" : fmt::format("{} of {} peers downloading", f.downloading, f.connected);
  std::string eta = "--";
  // The floor of 1 also keeps the division off zero. 10 bytes left at 4 per second is 2.5, shown
  // as 3 seconds.
  if (f.bytesPerSecond >= 1 && f.bytesLeft >= 0) {
    const double seconds = std::ceil(static_cast<double>(f.bytesLeft) / f.bytesPerSecond);
    // Beyond a few years the figure means nothing.
    if (seconds < 1e8) eta = FormatDuration(std::chrono::seconds(static_cast<int64_t>(seconds)));
  }
  return fmt::format("📊 {:.1f}% ({}/{} pieces) | {}/s | {} | ETA {}", f.percent, f.verified, f.total,
                     FormatBytes(static_cast<int64_t>(f.bytesPerSecond)), peers, eta);
}

std::string FitToWidth(const std::string& line, std::size_t columns) {
  if (columns == 0) return line;
  const std::size_t room = columns - 1;
  std::size_t used = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    // The lead byte of a UTF-8 character gives its length. With 5 columns the room is 4, so "📊 45"
    // is cut to "📊 4".
    const std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    const std::size_t width = len == 4 ? 2 : 1;
    if (used + width > room) return line.substr(0, i);
    used += width;
    i += len;
  }
  return line;
}

}  // namespace common
