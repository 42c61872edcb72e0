#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/common/result.hpp"
#include "internal/torrent/info.hpp"
#include "internal/torrent/info_hash.hpp"

namespace torrent {

// How much a torrent must name to be taken.
struct ValidateOptions {
  // A torrent that names no tracker but has web seeds is taken: with them
  // the download needs no peer.
  bool WebSeedsWithoutTracker = false;
};

// A whole metainfo file. Built once by the parser, read-only afterwards.
struct Torrent {
  std::string Announce;
  std::vector<std::vector<std::string>> AnnounceList;  // tiers, none empty
  std::shared_ptr<const torrent::Info> Info;           // set after a successful parse
  std::optional<std::string> Comment;
  std::optional<std::string> CreatedBy;
  std::optional<int64_t> CreationDate;
  torrent::InfoHash InfoHash{};
  // The http and https addresses of "url-list" (web seeds), each once, in order.
  std::vector<std::string> WebSeeds;

  // Sets InfoHash to the SHA-1 of the raw info dictionary bytes.
  common::Status GenerateInfoHash(std::span<const uint8_t> rawInfoDict);

  // The first failing rule's error, or Ok; the info's rules come last.
  common::Status Validate(ValidateOptions options = {}) const;

  // Every tracker the torrent names, in the order to try them: "announce",
  // then the tiers of "announce-list" in order; each address once.
  std::vector<std::string> Trackers() const;
};

}  // namespace torrent
