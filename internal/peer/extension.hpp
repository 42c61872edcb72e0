#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/result.hpp"

namespace peer {

// Message id of the extension protocol; its first payload byte is the
// extended id, 0 for the extension handshake.
inline constexpr uint8_t MsgExtended = 20;
inline constexpr uint8_t kExtensionHandshakeID = 0;

// The most requests we ask a remote to queue of ours, and the most we
// believe a remote queues whatever it says.
inline constexpr int kMaxRequestLimit = 500;
// Longest client name kept from "v"; longer ones are cut.
inline constexpr std::size_t kMaxClientLength = 64;
// Most entries kept from "m": a real client names a dozen.
inline constexpr std::size_t kMaxExtensionNames = 32;
// Longest extension name kept from "m".
inline constexpr std::size_t kMaxExtensionNameLength = 64;

// What a remote's extension handshake tells; each key is optional, and one
// of another type than it should be counts as missing.
struct ExtensionHandshake {
  std::optional<int64_t> RequestLimit;  // "reqq", as given
  std::optional<std::string> Client;    // "v", raw bytes, cut to kMaxClientLength
  // "m": the extended id the remote uses for each extension it names (0:
  // it no longer speaks it), in key order, bounded as above.
  std::vector<std::pair<std::string, int64_t>> Messages;
  // "yourip": our address as the remote sees it, as an IP string ("1.2.3.4"
  // or "2001:db8::1"; an IPv4-mapped IPv6 address reads as IPv4).
  std::optional<std::string> YourIP;
};

// Parses the payload after the extended id. Fails when it is not one
// bencoded dictionary.
common::Result<ExtensionHandshake> ParseExtensionHandshake(std::span<const uint8_t> payload);

// Our extension handshake's payload (after the extended id): no extended
// messages, our client name and version, and the requests we accept queued.
std::vector<uint8_t> OurExtensionHandshake(std::string_view client, int requestLimit);

}  // namespace peer
