#pragma once

#include <cstdint>
#include <span>

#include "internal/common/buffer.hpp"
#include "internal/common/result.hpp"

namespace torrent {

// SHA-1 of the info dictionary's bytes exactly as they stand in the file.
using InfoHash = common::Bytes20;

// SHA-1 of the bytes.
common::Result<common::Bytes20> SHA1(std::span<const uint8_t> data);

}  // namespace torrent
