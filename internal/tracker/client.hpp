#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/bencode/bencode_decode.hpp"
#include "internal/common/buffer.hpp"
#include "internal/common/result.hpp"
#include "internal/tracker/types.hpp"
#include "internal/tracker/udp.hpp"

namespace tracker {

// How announces are sent over HTTP(S).
struct HTTPClient {
  std::chrono::milliseconds Timeout{30000};  // the whole exchange, body included
  // Bounds the TCP and TLS connect alone, so that a caller with several
  // trackers moves on from an unreachable one; 0 keeps libcurl's default.
  std::chrono::milliseconds ConnectTimeout{0};
  long MaxRedirects = 10;                    // the next one fails
  // A larger answer is a failure, not an allocation of whatever a tracker sends.
  size_t MaxBodyBytes = 8 * 1024 * 1024;
};

// What may cut one announce short from outside its own time-outs.
struct AnnounceLimits {
  // Once stop is requested the exchange ends within a fraction of a second,
  // as an error: an announce whose answer no longer matters must not hold
  // its thread.
  std::stop_token Stop;
  // The exchange ends by then at the latest, whatever the client's time-outs allow.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
};

// Asks an HTTP(S) or UDP tracker for peers. Holds no state that changes, so one client
// may announce from several tasks at once (each with its own request).
class TrackerClient {
 public:
  TrackerClient(HTTPClient httpClient, common::Bytes20 peerID, int64_t port, UDPOptions udp = {});

  // One announce, by the address's scheme: http and https, or udp (any
  // case); another scheme is an error. The request is completed in place
  // first: the client's peer id when it has none, the client's port for port
  // 0, 50 for NumWant 0. A response with a failure reason is a success;
  // callers look at it.
  common::Result<TrackerResponse> Announce(const std::string& announceURL, TrackerRequest& request) const;
  // The same, within `limits`.
  common::Result<TrackerResponse> Announce(const std::string& announceURL, TrackerRequest& request,
                                           const AnnounceLimits& limits) const;

  // The announce address with the request's parameters in its sorted,
  // form-escaped query.
  static common::Result<std::string> buildTrackerURL(const std::string& announceURL,
                                                     const TrackerRequest& request);

  // A decoded response dictionary and its peer lists.
  static common::Result<TrackerResponse> parseTrackerResponse(const bencode::Value::Dict& dict);
  static common::Result<std::vector<Peer>> parsePeers(const bencode::Value& value);
  // Compact form: 6 bytes per peer, IPv4 address and big-endian port.
  static common::Result<std::vector<Peer>> parseBinaryPeers(std::string_view data);
  // "peers6": 18 bytes per peer, IPv6 address and big-endian port; only the
  // compact form exists for it.
  static common::Result<std::vector<Peer>> parseBinaryPeers6(const bencode::Value& value);
  // Dictionary form: "ip", "port" and an optional "peer id" per entry.
  static common::Result<std::vector<Peer>> parseDictPeers(const bencode::Value::List& list);

 private:
  common::Result<TrackerResponse> announceHTTP(const std::string& announceURL, const TrackerRequest& request,
                                               const AnnounceLimits& limits) const;

  HTTPClient httpClient_;
  UDPOptions udp_;
  common::Bytes20 peerID_;  // sent only for requests that carry none
  int64_t port_;
};

// A client with the standard HTTP settings and its own "-ZX0001-" peer id.
TrackerClient NewTrackerClient(int64_t port);

// "-ZX0001-" followed by 12 random bytes.
common::Bytes20 generatePeerID();

}  // namespace tracker
