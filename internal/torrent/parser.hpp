#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/bencode/bencode_decode.hpp"
#include "internal/common/result.hpp"
#include "internal/torrent/file.hpp"
#include "internal/torrent/info.hpp"
#include "internal/torrent/torrent.hpp"

namespace torrent {

// The largest metainfo file read: a larger one is refused before any byte
// of it is read.
inline constexpr int64_t kMaxMetainfoBytes = int64_t{128} << 20;

// Reads the whole file and parses it. Every torrent it gives is validated.
common::Result<Torrent> Open(const std::string& filename, ValidateOptions options = {});

// Parses metainfo bytes into a validated torrent with its info hash.
common::Result<Torrent> ParseTorrent(std::span<const uint8_t> data, ValidateOptions options = {});

// The steps of the parse, exposed for tests.

// The raw bytes of the first top-level "info" value, a view into data.
common::Result<std::span<const uint8_t>> extractRawInfoDict(std::span<const uint8_t> data);
common::Result<Torrent> parseTorrentFromMap(const bencode::Value::Dict& dict);
common::Result<Info> parseInfoFromMap(const bencode::Value::Dict& dict);
common::Result<File> parseFileFromMap(const bencode::Value::Dict& dict);

}  // namespace torrent
