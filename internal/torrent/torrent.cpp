#include "internal/torrent/torrent.hpp"

#include <algorithm>

namespace torrent {

common::Status Torrent::GenerateInfoHash(std::span<const uint8_t> rawInfoDict) {
  auto digest = SHA1(rawInfoDict);
  if (!digest) return std::move(digest).error();
  InfoHash = *digest;
  return common::Ok();
}

common::Status Torrent::Validate(ValidateOptions options) const {
  const bool webSeedsOnly = options.WebSeedsWithoutTracker && !WebSeeds.empty();
  if (Announce.empty() && AnnounceList.empty() && !webSeedsOnly) return common::Errorf("no announce URLs provided");
  if (!Info) return common::Errorf("missing info dictionary");
  return Info->Validate();
}

std::vector<std::string> Torrent::Trackers() const {
  std::vector<std::string> trackers;
  const auto add = [&](const std::string& url) {
    if (url.empty() || std::find(trackers.begin(), trackers.end(), url) != trackers.end()) return;
    trackers.push_back(url);
  };
  add(Announce);
  for (const auto& tier : AnnounceList) {
    for (const auto& url : tier) add(url);
  }
  return trackers;
}

}  // namespace torrent
