#include "internal/common/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace common {

std::string FormatBytes(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  int64_t div = 1024;
  int exp = 0;
  for (int64_t n = bytes / 1024; n >= 1024; n /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string out;
  if (total < 0) {
    out = "-";
    total = -total;
  }
  const int64_t h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h > 0) return out + fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return out + fmt::format("{}m{}s", m, s);
  return out + fmt::format("{}s", s);
}

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string EscapeBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string DatedLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return fmt::format("{} {}", stamp, message);
}

void WriteOut(std::string_view text) noexcept {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
}

void Fatal(std::string_view message) {
  std::fflush(stdout);
  const std::string line = DatedLine(message) + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace common
