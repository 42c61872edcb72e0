#include "internal/tracker/client.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace tracker {

TrackerClient::TrackerClient(HTTPClient httpClient, common::Bytes20 peerID, int64_t port, UDPOptions udp)
    : httpClient_(httpClient), udp_(udp), peerID_(peerID), port_(port) {}

TrackerClient NewTrackerClient(int64_t port) { return TrackerClient(HTTPClient{}, generatePeerID(), port); }

common::Bytes20 generatePeerID() {
  common::Bytes20 id{};
  std::memcpy(id.data(), "-ZX0001-", 8);
  // The secure source is taken as infallible.
  (void)RAND_bytes(id.data() + 8, 12);
  return id;
}

common::Result<TrackerResponse> TrackerClient::parseTrackerResponse(const bencode::Value::Dict& dict) {
  TrackerResponse resp;
  if (const auto* reason = bencode::FindString(dict, "failure reason")) {
    resp.FailureReason = *reason;
    return resp;
  }
  if (const auto* warning = bencode::FindString(dict, "warning message")) resp.WarningMessage = *warning;
  const auto* interval = bencode::FindInt(dict, "interval");
  if (interval == nullptr) return common::Errorf("missing or invalid interval in tracker response");
  resp.Interval = *interval;
  if (const auto* v = bencode::FindInt(dict, "min interval")) resp.MinInterval = *v;
  if (const auto* v = bencode::FindString(dict, "tracker id")) resp.TrackerID = *v;
  if (const auto* v = bencode::FindInt(dict, "complete")) resp.Complete = *v;
  if (const auto* v = bencode::FindInt(dict, "incomplete")) resp.Incomplete = *v;
  if (const bencode::Value* peers = bencode::Find(dict, "peers")) {
    auto parsed = parsePeers(*peers);
    if (!parsed) return common::Error::Text("failed to parse peers", parsed.error());
    resp.Peers = std::move(*parsed);
    resp.RawPeers = *peers;
  }
  if (const bencode::Value* peers6 = bencode::Find(dict, "peers6")) {
    auto parsed = parseBinaryPeers6(*peers6);
    if (!parsed) return common::Error::Text("failed to parse peers6", parsed.error());
    resp.Peers6 = std::move(*parsed);
  }
  return resp;
}

}  // namespace tracker
