#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bencode/bencode_decode.hpp"
#include "internal/common/buffer.hpp"

namespace tracker {

// An IPv4 or IPv6 address, held in 16 bytes; IPv4 in the IPv4-mapped form
// (::ffff:a.b.c.d), which prints in dotted-decimal form.
class IPAddress {
 public:
  IPAddress() = default;  // ::
  explicit IPAddress(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
  static IPAddress FromIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  // A literal IPv4 (dotted decimal) or IPv6 address; host names are not resolved.
  static std::optional<IPAddress> Parse(std::string_view text);

  bool Is4() const;
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  // "192.168.1.2" for IPv4, "2001:db8::1" for IPv6.
  std::string String() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// A peer as the tracker listed it.
struct Peer {
  std::optional<std::string> ID;  // absent in compact lists
  IPAddress IP;
  int64_t Port = 0;

  // "1.2.3.4:6881", or "[::1]:6881" for IPv6.
  std::string String() const;
};

// One announce. Announce fills PeerID, Port and NumWant in place when unset.
struct TrackerRequest {
  common::Bytes20 InfoHash{};
  std::optional<common::Bytes20> PeerID;  // absent: the client's own id
  int64_t Port = 0;                       // 0: the client's port
  int64_t Uploaded = 0;
  int64_t Downloaded = 0;
  int64_t Left = 0;
  bool Compact = false;
  bool NoPeerID = false;  // carried, never sent
  std::string Event;
  std::string IP;  // carried, never sent
  int64_t NumWant = 0;  // 0: 50; negative: not sent
  std::string Key;  // carried, never sent
  std::string TrackerID;
};

// The tracker's answer. Fields whose key is missing keep their zero value.
struct TrackerResponse {
  std::string FailureReason;
  std::string WarningMessage;
  int64_t Interval = 0;
  int64_t MinInterval = 0;
  std::string TrackerID;
  int64_t Complete = 0;
  int64_t Incomplete = 0;
  std::vector<Peer> Peers;
  std::optional<bencode::Value> RawPeers;  // "peers" exactly as decoded
  std::vector<Peer> Peers6;                // an HTTP tracker's "peers6", apart from Peers
};

}  // namespace tracker
