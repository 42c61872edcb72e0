#pragma once

// Announces to udp:// trackers (BEP 15): a connect exchange for a connection
// id, then the announce itself, each a single datagram each way. The builders
// and parsers are pure so that tests and the fuzzer reach them without a
// socket; AnnounceUDP does the exchange.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "internal/common/result.hpp"
#include "internal/tracker/types.hpp"

namespace tracker {

// How long a udp:// announce may take. BEP 15 retries for minutes; a dead
// tracker should cost seconds, so the waits are short and the whole exchange
// has one deadline.
struct UDPOptions {
  std::chrono::milliseconds FirstTry{2000};    // wait after a step's first send
  std::chrono::milliseconds LaterTries{4000};  // wait after each resend
  std::chrono::milliseconds Deadline{9000};    // connect and announce together
};

// A receive buffer this large holds any datagram, so one that fills it was
// cut short and is rejected.
inline constexpr size_t kUDPMaxDatagram = 64 * 1024;

inline constexpr size_t kUDPConnectRequestSize = 16;
inline constexpr size_t kUDPAnnounceRequestSize = 98;

// A connect response: the connection id, or the tracker's error text.
struct UDPConnectReply {
  uint64_t ConnectionID = 0;
  std::string FailureReason;  // set for an error response, which carries no id
};

// The connect request: protocol id, action 0, the transaction id.
std::array<uint8_t, kUDPConnectRequestSize> BuildUDPConnectRequest(uint32_t transactionID);

// The announce request for a completed TrackerRequest (peer id set). The
// event is "", "completed", "started" or "stopped"; another event, a missing
// peer id or a port outside 0..65535 is an error. A negative NumWant is sent
// as -1 (the tracker's default), a larger one than fits is capped.
common::Result<std::array<uint8_t, kUDPAnnounceRequestSize>> BuildUDPAnnounceRequest(uint64_t connectionID,
                                                                                     uint32_t transactionID,
                                                                                     uint32_t key,
                                                                                     const TrackerRequest& request);

// Whether a datagram belongs to the transaction: our id at offset 4. One
// that does not is another exchange's late answer and is skipped; one too
// short to carry an id is not skipped (the parsers reject it).
bool UDPAnswersTransaction(std::span<const uint8_t> datagram, uint32_t transactionID);

// A connect response (at least 16 bytes, action 0) or an error response
// (action 3) to the transaction. Anything else is an error.
common::Result<UDPConnectReply> ParseUDPConnectResponse(std::span<const uint8_t> datagram, uint32_t transactionID);

// An announce response (action 1): interval, leechers (Incomplete), seeders
// (Complete), then peers in the tracker's order, 6 bytes each, or 18 when the
// exchange went over IPv6. A peer section that is not a whole number of
// entries is rejected, as the HTTP compact list is: a cut entry means the
// rest cannot be trusted either. An error response (action 3), or action
// and id with nothing after them (how some trackers refuse a torrent),
// becomes a response with FailureReason set and no peers, as over HTTP.
common::Result<TrackerResponse> ParseUDPAnnounceResponse(std::span<const uint8_t> datagram, uint32_t transactionID,
                                                         bool ipv6);

// One announce to a "udp://host:port[/...]" address: resolve, connect, then
// announce, all within opts.Deadline. `request` must be completed (peer id
// set); `key` identifies this client to the tracker across address changes.
// A requested `stop` ends the waits within kUDPStopCheck; a `deadline`
// before opts.Deadline's end is the exchange's end instead.
common::Result<TrackerResponse> AnnounceUDP(const std::string& announceURL, const TrackerRequest& request, uint32_t key,
                                            const UDPOptions& opts, std::stop_token stop = {},
                                            std::optional<std::chrono::steady_clock::time_point> deadline = {});

// How often a wait for a datagram looks at the stop token.
inline constexpr std::chrono::milliseconds kUDPStopCheck{50};

}  // namespace tracker
