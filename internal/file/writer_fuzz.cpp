// Joins arbitrary (torrent-chosen) relative paths to an output directory and
// checks that whatever is accepted lies strictly inside it; then opens the
// path below a small tree full of symbolic links and checks that what was
// opened is exactly the path's own lexical target, reached without a link.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/file/beneath.hpp"
#include "internal/file/writer.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

// root/ with d/, d/f, and links that lead out (d/out, up, abs) or stay
// inside (lf, ld); removed at exit.
struct Tree {
  std::string root;
  int fd = -1;

  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "writer-fuzz-XXXXXX").string();
    const std::string top = ::mkdtemp(tmpl.data());
    root = fs::canonical(top).string() + "/root";
    fs::create_directories(root + "/d");
    ::close(::open((root + "/d/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    fs::create_directory_symlink("../..", root + "/d/out");
    fs::create_directory_symlink("..", root + "/up");
    fs::create_directory_symlink("/", root + "/abs");
    fs::create_symlink("d/f", root + "/lf");
    fs::create_directory_symlink("d", root + "/ld");
    fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(fs::path(root).parent_path(), ec);
  }
};

std::string openedPath(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

void checkBeneath(const std::string& rel) {
  static Tree tree;
  if (rel.find('\0') != std::string::npos) return;  // the system would see a shorter path
  std::string want = (fs::path(tree.root) / fs::path(rel).lexically_normal()).lexically_normal().string();
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  for (auto open : {file::OpenBeneath, file::OpenBeneathByWalk}) {
    const int fd = open(tree.fd, rel, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) continue;
    check(openedPath(fd) == want);
    ::close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // "dir\nrel", or a fixed directory when there is no separator.
  const size_t nl = input.find('\n');
  const std::string dir = nl == std::string::npos ? "out/dl" : input.substr(0, nl);
  const std::string rel = nl == std::string::npos ? input : input.substr(nl + 1);
  checkBeneath(rel);
  auto full = file::JoinInsideDir(dir, rel);
  if (!full) return 0;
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
