// From metainfo bytes to the files on disk: every torrent that parses maps
// to files that lie strictly inside the output directory, each at its own
// path, none of them in the place of another's folder, laid end to end over
// the torrent's length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/file/writer.hpp"
#include "internal/torrent/download.hpp"
#include "internal/torrent/parser.hpp"

namespace {

constexpr std::string_view kOutputDir = "out/downloads";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = torrent::ParseTorrent({data, size});
  if (!t) return 0;
  check(static_cast<bool>(t->Validate()));

  const std::vector<file::FileInfo> files = torrent::createFileInfoFromTorrent(*t);
  check(!files.empty());
  int64_t offset = 0;
  std::vector<std::string> joined;
  joined.reserve(files.size());
  for (const file::FileInfo& f : files) {
    check(f.Offset == offset && f.Length >= 0);
    offset += f.Length;

    auto full = file::JoinInsideDir(std::string(kOutputDir), f.Path);
    check(static_cast<bool>(full));
    // Checked again here without the writer's path arithmetic: the directory,
    // then only plain names.
    const std::string& p = *full;
    check(p.size() > kOutputDir.size() + 1 && p.starts_with(kOutputDir) && p[kOutputDir.size()] == '/');
    size_t start = kOutputDir.size() + 1;
    for (;;) {
      const size_t end = std::min(p.find('/', start), p.size());
      const std::string_view element(p.data() + start, end - start);
      check(!element.empty() && element != "." && element != ".." &&
            element.find('\0') == std::string_view::npos);
      if (end == p.size()) break;
      start = end + 1;
    }
    joined.push_back(p);
  }
  check(offset == t->Info->GetTotalLength());

  std::unordered_set<std::string_view> seen;
  for (const std::string& p : joined) check(seen.insert(p).second);
  // No file may sit where another file needs a folder.
  for (const std::string& p : joined) {
    for (size_t slash = p.find('/', kOutputDir.size() + 1); slash != std::string::npos;
         slash = p.find('/', slash + 1)) {
      check(!seen.contains(std::string_view(p.data(), slash)));
    }
  }
  return 0;
}
