#include "internal/torrent/torrent.hpp"

namespace torrent {

common::Status Torrent::GenerateInfoHash(std::span<const uint8_t> rawInfoDict) {
  auto digest = SHA1(rawInfoDict);
  if (!digest) return std::move(digest).error();
  InfoHash = *digest;
  return common::Ok();
}

common::Status Torrent::Validate() const {
  if (Announce.empty() && AnnounceList.empty()) return common::Errorf("no announce URLs provided");
  if (!Info) return common::Errorf("missing info dictionary");
  return Info->Validate();
}

}  // namespace torrent
