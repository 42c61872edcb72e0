#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/result.hpp"

namespace torrent {

// One entry of a multi-file torrent.
struct File {
  int64_t Length = 0;
  std::vector<std::string> Path;
  std::optional<std::string> MD5Sum;
  // "attr" holds "p": padding that aligns the next file to a piece, all
  // zero bytes, which web seeds do not serve.
  bool Pad = false;

  // The path rules: not empty, and no element empty, "." or "..", or holding
  // one of <>:"|?*, a slash or a NUL byte.
  common::Status ValidatePath() const;
};

}  // namespace torrent
