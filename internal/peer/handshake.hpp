#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/result.hpp"

namespace peer {

inline constexpr std::string_view kProtocolName = "BitTorrent protocol";
inline constexpr std::size_t kHandshakeLength = 68;
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

struct Handshake {
  std::string Pstr;
  common::Bytes20 InfoHash{};
  common::Bytes20 PeerID{};

  // Length byte, Pstr, 8 zero reserved bytes, info hash, peer id.
  std::vector<uint8_t> Serialize() const;
};

Handshake NewHandshake(const common::Bytes20& infoHash, const common::Bytes20& peerID);

// Parses the first 68 bytes; anything after them is ignored.
common::Result<Handshake> DeserializeHandshake(std::span<const uint8_t> bytes);

}  // namespace peer
