#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include <asio/ip/tcp.hpp>

#include "internal/common/buffer.hpp"
#include "internal/common/result.hpp"
#include "internal/peer/handshake.hpp"

namespace peer {

// A socket on the network loop whose handshake is done.
struct Dialed {
  asio::ip::tcp::socket Socket;
  common::Bytes20 ID{};  // the remote's peer id
  // From sending our handshake to reading the remote's: a round trip that
  // no queue of the remote's uploads stands in.
  std::chrono::steady_clock::duration HandshakeRoundTrip{};
  // The reserved bits of the remote's handshake: the extensions it offers.
  Reserved RemoteBits{};
};

using DialDone = std::function<void(common::Result<Dialed>)>;

// Dials `address` ("1.2.3.4:6881" or "[2001:db8::1]:6881"; literal
// addresses only) on the network loop and performs the handshake there,
// with no task of its own; `done` is called once, on the loop. The connect
// is bounded by `deadline` and woken by `cancel`; the handshake has its own
// `handshakeTimeout` and is not affected by either. Errors read "failed to
// connect to peer ADDRESS: ..." or "handshake failed with peer ADDRESS:
// ..."; on failure whatever was opened is closed. extensions: our handshake
// offers the extension protocol and the fast extension.
void DialPeer(const std::string& address, std::chrono::steady_clock::time_point deadline, std::stop_token cancel,
              const common::Bytes20& infoHash, const common::Bytes20& peerID, DialDone done,
              std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout, bool extensions = false);

}  // namespace peer
