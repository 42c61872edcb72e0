#include "internal/webseed/ranges.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace webseed {

using common::Errorf;

namespace {

// RFC 3986's unreserved characters pass; every other byte is escaped, "/"
// too, since a component's own bytes never separate folders.
void appendEscaped(std::string& out, std::string_view component) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : component) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

std::string FileUrl(std::string_view seedUrl, std::string_view path) {
  std::string url(seedUrl);
  const bool endsInSlash = !url.empty() && url.back() == '/';
  if (path.find('/') == std::string_view::npos) {
    if (endsInSlash) appendEscaped(url, path);
    return url;
  }
  if (!endsInSlash) url.push_back('/');
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    appendEscaped(url, path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    url.push_back('/');
    start = end + 1;
  }
  return url;
}

common::Result<std::vector<RangeRequest>> RangesForPieces(std::string_view seedUrl,
                                                          const std::vector<file::FileInfo>& files,
                                                          int64_t pieceLength, int64_t firstPiece,
                                                          int64_t lastPiece) {
  if (pieceLength <= 0) return Errorf("piece length must be positive: {}", pieceLength);
  int64_t total = 0;
  for (const file::FileInfo& f : files) {
    if (f.Length < 0 || f.Offset < 0 || f.Offset > std::numeric_limits<int64_t>::max() - f.Length) {
      return Errorf("file {} lies outside the stream", f.Path);
    }
    total = std::max(total, f.Offset + f.Length);
  }
  const int64_t pieces = total / pieceLength + (total % pieceLength != 0);
  if (firstPiece < 0 || lastPiece < firstPiece || lastPiece >= pieces) {
    return Errorf("pieces {}..{} are not within the torrent's {}", firstPiece, lastPiece, pieces);
  }
  const int64_t start = firstPiece * pieceLength;
  // The last piece can be short, and lastPiece * pieceLength cannot overflow
  // since it lies below total.
  const int64_t end = lastPiece * pieceLength + std::min(pieceLength, total - lastPiece * pieceLength);

  std::vector<RangeRequest> out;
  for (const file::FileInfo& f : files) {
    const int64_t from = std::max(start, f.Offset), to = std::min(end, f.Offset + f.Length);
    if (from >= to) continue;
    out.push_back({FileUrl(seedUrl, f.Path), from - f.Offset, to - from, from - start});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RangeRequest& a, const RangeRequest& b) { return a.SpanOffset < b.SpanOffset; });
  return out;
}

}  // namespace webseed
