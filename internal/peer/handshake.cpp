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
  // 8 reserved bytes stay zero: no extension is offered.
  std::copy(InfoHash.begin(), InfoHash.end(), out.begin() + 1 + Pstr.size() + 8);
  std::copy(PeerID.begin(), PeerID.end(), out.begin() + 1 + Pstr.size() + 28);
  return out;
}

Handshake NewHandshake(const common::Bytes20& infoHash, const common::Bytes20& peerID) {
  return Handshake{std::string(kProtocolName), infoHash, peerID};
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
  std::copy_n(bytes.begin() + 28, 20, h.InfoHash.begin());
  std::copy_n(bytes.begin() + 48, 20, h.PeerID.begin());
  return h;
}

common::Result<Handshake> PerformHandshake(Socket& socket, const common::Bytes20& infoHash,
                                           const common::Bytes20& peerID,
                                           std::chrono::milliseconds timeout) {
  socket.SetDeadline(Socket::Clock::now() + timeout);
  // The connection that follows reads without a time limit.
  struct ClearDeadline {
    Socket& s;
    ~ClearDeadline() { s.SetDeadline(Socket::Clock::time_point::max()); }
  } clear{socket};

  const std::vector<uint8_t> ours = NewHandshake(infoHash, peerID).Serialize();
  if (auto s = socket.WriteAll(ours); !s) {
    return common::Error::Wrap("failed to send handshake", s.error());
  }
  std::array<uint8_t, kHandshakeLength> buf{};
  if (auto s = socket.ReadFull({buf.data(), 1}); !s) {
    return common::Error::Wrap("failed to read pstrlen", s.error());
  }
  if (buf[0] != kProtocolName.size()) {
    return common::Errorf("invalid protocol string length: {}", buf[0]);
  }
  if (auto s = socket.ReadFull({buf.data() + 1, kHandshakeLength - 1}); !s) {
    return common::Error::Wrap("failed to read handshake", s.error());
  }
  auto theirs = DeserializeHandshake(buf);
  if (!theirs) return common::Error::Wrap("failed to parse handshake", theirs.error());
  if (theirs->InfoHash != infoHash) return common::Error("info hash mismatch");
  return theirs;
}

}  // namespace peer
