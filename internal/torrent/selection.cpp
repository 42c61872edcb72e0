#include "internal/torrent/selection.hpp"

#include <algorithm>
#include <charconv>

#include "internal/common/console.hpp"

namespace torrent {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A file number: digits only.
struct FileNumber {
  // Beyond any count it is kept as the largest value, so that it is
  // reported as a file that does not exist.
  std::size_t value = 0;
  // The digits given, without leading zeros: what a message shows, as the
  // value cannot show a number beyond it.
  std::string_view text;
};

bool parseNumber(std::string_view s, FileNumber& out) {
  s = trim(s);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out.value);
  if (ec == std::errc::result_out_of_range) out.value = SIZE_MAX;
  out.text = s.substr(std::min(s.find_first_not_of('0'), s.size() - 1));
  return true;
}

common::Error malformed(std::string_view text) {
  return common::Errorf("takes file numbers such as 2 or 1,3-5, not \"{}\"", common::EscapeBytes(text));
}

}  // namespace

common::Result<std::vector<bool>> ParseFileSelection(std::string_view text, std::size_t fileCount) {
  if (trim(text).empty()) return common::Errorf("names no file");
  std::vector<bool> selected(fileCount, false);
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t dash = item.find('-');
    FileNumber low, high;
    if (!parseNumber(item.substr(0, dash), low)) return malformed(text);
    high = low;
    if (dash != std::string_view::npos && !parseNumber(item.substr(dash + 1), high)) return malformed(text);
    if (low.value > high.value) return common::Errorf("names the range {}-{} from high to low", low.text, high.text);
    for (const FileNumber& n : {low, high}) {
      if (n.value == 0 || n.value > fileCount) {
        return common::Errorf("names file {}, but the torrent has {} file{}", n.text, fileCount,
                              fileCount == 1 ? "" : "s");
      }
    }
    const auto from = static_cast<std::ptrdiff_t>(low.value - 1), to = static_cast<std::ptrdiff_t>(high.value);
    std::fill(selected.begin() + from, selected.begin() + to, true);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return selected;
}

std::vector<bool> WantedPieces(const std::vector<file::FileInfo>& files, int64_t pieceLength, int64_t totalLength,
                               const std::vector<bool>& selection) {
  if (pieceLength <= 0 || totalLength <= 0) return {};
  const int64_t count = (totalLength - 1) / pieceLength + 1;
  std::vector<bool> wanted(static_cast<std::size_t>(count), false);
  for (std::size_t i = 0; i < files.size() && i < selection.size(); ++i) {
    const file::FileInfo& f = files[i];
    if (!selection[i] || f.Length <= 0 || f.Offset < 0 || f.Offset >= totalLength) continue;
    const int64_t end = f.Length > totalLength - f.Offset ? totalLength : f.Offset + f.Length;
    std::fill(wanted.begin() + f.Offset / pieceLength, wanted.begin() + (end - 1) / pieceLength + 1, true);
  }
  return wanted;
}

}  // namespace torrent
