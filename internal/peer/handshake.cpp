#include "internal/peer/handshake.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/common/console.hpp"

namespace peer {

std::vector<uint8_t> Handshake::Serialize() const {
  std::vector<uint8_t> out(Pstr.size() + 49, 0);
  out[0] = static_cast<uint8_t>(Pstr.size());
  std::memcpy(out.data() + 1, Pstr.data(), Pstr.size());
  std::copy(Bits.begin(), Bits.end(), out.begin() + 1 + Pstr.size());
  std::copy(InfoHash.begin(), InfoHash.end(), out.begin() + 1 + Pstr.size() + 8);
  std::copy(PeerID.begin(), PeerID.end(), out.begin() + 1 + Pstr.size() + 28);
  return out;
}

Handshake NewHandshake(const common::Bytes20& infoHash, const common::Bytes20& peerID, bool extensions) {
  Handshake h{std::string(kProtocolName), {}, infoHash, peerID};
  if (extensions) {
    h.Bits[kExtensionProtocolByte] |= kExtensionProtocolBit;
    h.Bits[kFastExtensionByte] |= kFastExtensionBit;
  }
  return h;
}

common::Result<Handshake> DeserializeHandshake(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHandshakeLength) {
    return common::Errorf("handshake too short: {} bytes", bytes.size());
  }
  if (bytes[0] != kProtocolName.size()) {
    return common::Errorf("invalid protocol string length: {}", bytes[0]);
  }
  const std::string_view pstr(reinterpret_cast<const char*>(bytes.data() + 1), kProtocolName.size());
  if (pstr != kProtocolName) {
    // The remote chose these bytes; print them so they cannot drive a terminal.
    return common::Errorf("invalid protocol string: {}", common::EscapeBytes(pstr));
  }
  Handshake h;
  h.Pstr = std::string(pstr);
  std::copy_n(bytes.begin() + 20, 8, h.Bits.begin());
  std::copy_n(bytes.begin() + 28, 20, h.InfoHash.begin());
  std::copy_n(bytes.begin() + 48, 20, h.PeerID.begin());
  return h;
}

common::Error PstrlenReadFailed(const common::Error& cause) {
  if (cause.Is(common::ErrorKind::EndOfStream)) {
    return common::Error::Wrap(
        "failed to read pstrlen",
        common::Error("the peer closed the connection before answering the handshake (EOF)",
                      common::ErrorKind::EndOfStream));
  }
  return common::Error::Wrap("failed to read pstrlen", cause);
}

}  // namespace peer
