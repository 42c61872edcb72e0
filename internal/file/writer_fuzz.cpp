// Joins arbitrary (torrent-chosen) relative paths to an output directory and
// checks that whatever is accepted lies strictly inside it.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/file/writer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // "dir\nrel", or a fixed directory when there is no separator.
  const size_t nl = input.find('\n');
  const std::string dir = nl == std::string::npos ? "out/dl" : input.substr(0, nl);
  const std::string rel = nl == std::string::npos ? input : input.substr(nl + 1);
  auto full = file::JoinInsideDir(dir, rel);
  if (!full) return 0;
  namespace fs = std::filesystem;
  check(!rel.empty() && rel[0] != '/' && rel.find('\0') == std::string::npos);
  fs::path base = fs::path(dir).lexically_normal();
  if (base.empty()) base = ".";
  const fs::path got(*full);
  check(got == got.lexically_normal());
  // Element-wise prefix: the output directory, then at least one more element,
  // none of them a parent-directory step.
  auto b = base.begin();
  auto g = got.begin();
  if (base != ".") {
    for (; b != base.end(); ++b, ++g) {
      if (b->empty()) break;  // trailing separator of the directory
      check(g != got.end() && *g == *b);
    }
  }
  check(g != got.end());
  for (; g != got.end(); ++g) check(*g != ".." && *g != ".");
  return 0;
}
