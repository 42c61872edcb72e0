#pragma once

#include <chrono>
#include <functional>
#include <iterator>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

// Writes text to standard output. A write that fails (standard output
// closed, on a full disk, or a pipe nobody reads) is ignored: the log must
// never end the download, and the exit status still tells the outcome.
void WriteOut(std::string_view text) noexcept;

// Where WriteOut's text goes instead of standard output, until reset with an
// empty function: a seam for tests (a stalled reader). A write under way
// finishes with the sink it began with.
void SetOutForTesting(std::function<void(std::string_view)> sink);

// While one lives, what this thread writes through WriteOut is kept, in
// order, and written when it ends: declared before a lock, it lets the lines
// said under that lock out once the lock is released, so a stalled reader
// of standard output (a pager, Ctrl+S) holds up no one waiting for it. One
// nested in another adds to the outer one's lines.
class HeldLines {
 public:
  HeldLines();
  ~HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

 private:
  bool outer_;
};

// From now on standard output is written by a thread of its own, through a
// queue of 16 MiB: a stalled reader holds up a writer only once that is
// full. Called once, by the program, before any task starts.
void WriteOutOnItsOwnThread();

// Hands what standard output buffered to the system now (errors ignored,
// as in WriteOut), without waiting for it to be written.
void FlushOut() noexcept;
// Returns once everything written so far is out (before the process ends),
// or once its reader has taken nothing for a few seconds.
void DrainOut() noexcept;

// Quiet: the log shows only what a user must read (stage headers, the
// torrent's summary, warnings, errors and one status line); the detail
// that Print writes is dropped. Set once, before any task starts.
void SetQuiet(bool quiet) noexcept;
bool IsQuiet() noexcept;

// fmt::print to standard output, through WriteOut: the log's detail, dropped
// when quiet. Formatted on the stack (lines of a few hundred bytes), as it
// runs for every received block.
template <typename... Args>
void Print(fmt::format_string<Args...> format, Args&&... args) {
  if (IsQuiet()) return;
  fmt::memory_buffer line;
  fmt::vformat_to(std::back_inserter(line), format, fmt::make_format_args(args...));
  WriteOut({line.data(), line.size()});
}

// WriteOut for the log's detail (lines gathered under a lock, written once
// it is released): dropped when quiet, as Print's are.
inline void WriteDetail(std::string_view text) noexcept {
  if (!IsQuiet()) WriteOut(text);
}

// As Print, but written when quiet too: headers, the summary, warnings and
// errors.
template <typename... Args>
void Notice(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer line;
  fmt::vformat_to(std::back_inserter(line), format, fmt::make_format_args(args...));
  WriteOut({line.data(), line.size()});
}

// The status line, shown in place on a terminal: written after a carriage
// return and an erase, without a line break, and flushed. Any other output
// (WriteOut, Fatal) erases it first, so that no line is written over it;
// the next status shows it again.
void ShowStatusInPlace(std::string_view line) noexcept;

// Short human-readable size: "1023 B", "1.5 KB", "1024.0 KB", "1.0 MB".
std::string FormatBytes(int64_t bytes);

// Whole-second duration: "0s", "45s", "1m30s", "1h0m5s" (fractions are cut).
std::string FormatDuration(std::chrono::nanoseconds d);

// Two lower-case hex digits per byte.
std::string HexString(std::span<const uint8_t> bytes);

// Printable form of bytes chosen by a remote: anything that is not printable
// ASCII is shown as \xNN, so it cannot drive the terminal.
std::string EscapeBytes(std::string_view bytes);
// An address as a log line may show it (a tracker's, a web seed's): a
// password in it becomes "***", and so does a user name that stands alone
// (often a token).
std::string RedactedUrl(std::string_view url);

// Text longer than `max` bytes with its middle cut out, as
// "<head> [N bytes cut] <tail>": a remote's text (a tracker's reason, or an
// error nested a thousand deep) then cannot fill the terminal, while both
// ends, where the cause is told, stay. Cuts fall between characters and
// outside \xNN escapes, so EscapeBytes output stays well formed.
std::string CutMiddle(std::string_view text, std::size_t max);

// "YYYY/MM/DD HH:MM:SS message" in local time, without a line break.
std::string DatedLine(std::string_view message);

// Writes the dated line to standard error and ends the process with status 1;
// a followUp (what the user can do about it) goes on the next line, undated.
[[noreturn]] void Fatal(std::string_view message, std::string_view followUp = {});
// What Fatal does first (once; nothing when empty): undoing what this run
// made before it was of any use. Set on the entry task only.
void SetBeforeFatal(std::function<void()> undo);

}  // namespace common
