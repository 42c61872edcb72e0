#include "internal/torrent/file.hpp"

#include "internal/common/console.hpp"

namespace torrent {

common::Status File::ValidatePath() const {
  if (Path.empty()) return common::Errorf("file path cannot be empty");
  for (size_t i = 0; i < Path.size(); ++i) {
    const std::string& part = Path[i];
    if (part.empty()) return common::Errorf("empty path component at index {}", i);
    // The element comes from the file: print it escaped so it cannot drive the terminal.
    if (part == "." || part == "..") {
      return common::Errorf("invalid path component: {}", common::EscapeBytes(part));
    }
    if (part.find_first_of("<>:\"|?*") != std::string::npos) {
      return common::Errorf("invalid characters in path component: {}", common::EscapeBytes(part));
    }
  }
  // Each element is one name. A slash would make subfolders (or climb out
  // through "..") that no rule above saw; a NUL byte would make the system
  // open a shorter path than the one checked.
  for (const std::string& part : Path) {
    if (part.find('/') != std::string::npos) {
      return common::Errorf("path component contains a slash: {}", common::EscapeBytes(part));
    }
    if (part.find('\0') != std::string::npos) {
      return common::Errorf("path component contains a NUL byte: {}", common::EscapeBytes(part));
    }
  }
  return common::Ok();
}

}  // namespace torrent
