#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/error.hpp"
#include "internal/common/result.hpp"

namespace peer {

inline constexpr std::string_view kProtocolName = "BitTorrent protocol";
inline constexpr std::size_t kHandshakeLength = 68;
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

// The 8 reserved bytes, whose bits offer extensions.
using Reserved = std::array<uint8_t, 8>;

// The bits of the extension protocol (byte 5) and the fast extension (byte 7).
inline constexpr std::size_t kExtensionProtocolByte = 5;
inline constexpr uint8_t kExtensionProtocolBit = 0x10;
inline constexpr std::size_t kFastExtensionByte = 7;
inline constexpr uint8_t kFastExtensionBit = 0x04;

inline bool OffersExtensionProtocol(const Reserved& r) {
  return (r[kExtensionProtocolByte] & kExtensionProtocolBit) != 0;
}
inline bool OffersFastExtension(const Reserved& r) { return (r[kFastExtensionByte] & kFastExtensionBit) != 0; }

struct Handshake {
  std::string Pstr;
  Reserved Bits{};
  common::Bytes20 InfoHash{};
  common::Bytes20 PeerID{};

  // Length byte, Pstr, the reserved bytes, info hash, peer id.
  std::vector<uint8_t> Serialize() const;
};

// extensions: the reserved bits offer the extension protocol and the fast
// extension; without, all eight bytes are zero.
Handshake NewHandshake(const common::Bytes20& infoHash, const common::Bytes20& peerID, bool extensions = false);

// Parses the first 68 bytes; anything after them is ignored.
common::Result<Handshake> DeserializeHandshake(std::span<const uint8_t> bytes);

// The failure to read the remote's first byte. A bare "EOF" there leaves a
// user guessing, so an end of stream says in plain words that the peer hung
// up before answering (it may want an encrypted or other protocol; we cannot
// tell which). The kind stays EndOfStream.
common::Error PstrlenReadFailed(const common::Error& cause);

}  // namespace peer
