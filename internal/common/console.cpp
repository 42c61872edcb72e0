#include "internal/common/console.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/common/mutex.hpp"
#include "internal/common/output_queue.hpp"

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

std::string CutMiddle(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  const auto continuation = [&](std::size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80;
  };
  // Index of a backslash starting an escape that the cut at `at` would split.
  const auto splitEscape = [&](std::size_t at) -> std::optional<std::size_t> {
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
      if (text[at - back] == '\\') return at - back;
    }
    return std::nullopt;
  };
  std::size_t head = max / 2;
  while (head > 0 && continuation(head)) --head;
  if (auto b = splitEscape(head)) head = *b;
  std::size_t tail = text.size() - max / 2;
  if (auto b = splitEscape(tail)) tail = std::min(text.size(), *b + 4);
  while (continuation(tail)) ++tail;
  return fmt::format("{} [{} bytes cut] {}", text.substr(0, head), tail - head, text.substr(tail));
}

std::string EscapeBytes(std::string_view bytes) {
  // Printable UTF-8 passes, so names in any script read as written. Controls
  // (C0, DEL, C1), anything that is not well-formed UTF-8, and the characters
  // that break or reorder a line are shown byte by byte as \xNN; so is the
  // backslash, which keeps every \x in the output an escape.
  std::string out;
  out.reserve(bytes.size());
  auto escape = [&out](unsigned char c) { out += fmt::format("\\x{:02x}", c); };
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        out.push_back(static_cast<char>(c));
      } else {
        escape(c);
      }
      ++i;
      continue;
    }
    // The sequence length and the allowed range of its second byte, which
    // rule out overlong forms, surrogates and code points above U+10FFFF.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    char32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    bool valid = len != 0 && len <= n - i;
    for (size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      valid = b >= (k == 1 ? lo : 0x80) && b <= (k == 1 ? hi : 0xbf);
      cp = (cp << 6) | (b & 0x3f);
    }
    if (!valid) {
      // Only the first byte is spent: what follows is read afresh.
      escape(c);
      ++i;
      continue;
    }
    // Past the C1 controls, and not a line or paragraph separator or a
    // bidirectional embedding, override or isolate, which rearrange the line.
    const bool printable = cp >= 0xa0 && cp != 0x2028 && cp != 0x2029 &&
                           !(cp >= 0x202a && cp <= 0x202e) && !(cp >= 0x2066 && cp <= 0x2069);
    for (size_t k = 0; k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if (printable) {
        out.push_back(static_cast<char>(b));
      } else {
        escape(b);
      }
    }
    i += len;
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

namespace {
// Shared, so that a write under way keeps the sink it began with.
std::shared_ptr<const std::function<void(std::string_view)>> outSink;
}  // namespace

void SetOutForTesting(std::function<void(std::string_view)> sink) {
  std::atomic_store(&outSink, sink ? std::make_shared<const std::function<void(std::string_view)>>(std::move(sink))
                                   : nullptr);
}

namespace {

// Set once, then never freed: writing goes on until the process ends.
std::atomic<OutputQueue*> outQueue{nullptr};

// The bytes, to standard output or its queue.
void put(std::string_view text) {
  if (OutputQueue* q = outQueue.load(std::memory_order_acquire)) {
    q->Append(text);
  } else {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

std::atomic<bool> quietLog{false};
// A status line stands on the terminal, unfinished: the next write erases it.
std::atomic<bool> statusShown{false};
Mutex statusMu;  // a leaf: orders the erase and the write after it
constexpr std::string_view kEraseLine = "\r\x1b[K";

// Erases a status line left standing.
void eraseStatus() REQUIRES(statusMu) {
  if (statusShown.exchange(false)) put(kEraseLine);
}

}  // namespace

void SetQuiet(bool quiet) noexcept { quietLog.store(quiet, std::memory_order_relaxed); }
bool IsQuiet() noexcept { return quietLog.load(std::memory_order_relaxed); }

void ShowStatusInPlace(std::string_view line) noexcept {
  MutexLock lock(statusMu);
  eraseStatus();
  put(line);
  FlushOut();
  statusShown.store(true);
}

namespace {

thread_local bool holding = false;
thread_local std::string held;

}  // namespace

HeldLines::HeldLines() : outer_(!std::exchange(holding, true)) {}

HeldLines::~HeldLines() {
  if (!outer_) return;
  holding = false;
  std::string lines;
  lines.swap(held);
  if (!lines.empty()) WriteOut(lines);
}

void WriteOut(std::string_view text) noexcept {
  if (holding) {
    held.append(text);
    return;
  }
  if (const auto sink = std::atomic_load(&outSink)) {
    (*sink)(text);
    return;
  }
  if (statusShown.load(std::memory_order_relaxed)) {
    MutexLock lock(statusMu);
    eraseStatus();
    put(text);
    return;
  }
  put(text);
}

void WriteOutOnItsOwnThread() {
  if (outQueue.load()) return;
  std::fflush(stdout);
  outQueue.store(new OutputQueue(STDOUT_FILENO), std::memory_order_release);
}

void FlushOut() noexcept {
  if (OutputQueue* q = outQueue.load(std::memory_order_acquire)) {
    q->Nudge();
  } else {
    (void)std::fflush(stdout);
  }
}

void DrainOut() noexcept {
  // A reader that stopped reading (a pipe into a program that never reads)
  // must not keep a finished run from exiting; one still reading gets all.
  constexpr std::chrono::seconds kReaderStalled{5};
  if (OutputQueue* q = outQueue.load(std::memory_order_acquire)) (void)q->DrainUnlessStalled(kReaderStalled);
  (void)std::fflush(stdout);
}

namespace {
std::function<void()> beforeFatal;
}  // namespace

void SetBeforeFatal(std::function<void()> undo) { beforeFatal = std::move(undo); }

void Fatal(std::string_view message, std::string_view followUp) {
  if (auto undo = std::exchange(beforeFatal, nullptr)) undo();
  {
    // Standard error often shares the terminal: the status line goes first.
    MutexLock lock(statusMu);
    eraseStatus();
  }
  DrainOut();
  std::string line = DatedLine(message) + "\n";
  if (!followUp.empty()) {
    line += followUp;
    line += "\n";
  }
  // Standard error may be that stalled pipe too (2>&1): the exit waits for
  // the line only a few seconds. Where no thread can be had (the very
  // failure being told may be that), it is written here.
  const auto text = std::make_shared<const std::string>(std::move(line));
  const auto write = [text] {
    (void)std::fwrite(text->data(), 1, text->size(), stderr);
    std::fflush(stderr);
  };
  try {
    std::promise<void> written;
    std::future<void> out = written.get_future();
    std::thread([write, written = std::move(written)]() mutable {
      write();
      written.set_value();
    }).detach();
    (void)out.wait_for(std::chrono::seconds(5));
  } catch (...) {
    write();
  }
  std::_Exit(1);
}

std::string RedactedUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const std::string_view userinfo = url.substr(start, at - start);
  const size_t colon = userinfo.find(':');
  const std::string shown = colon == std::string_view::npos ? "***" : std::string(userinfo.substr(0, colon)) + ":***";
  return std::string(url.substr(0, start)) + shown + std::string(url.substr(at));
}

}  // namespace common
