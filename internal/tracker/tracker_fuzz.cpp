#include <cstddef>
#include <cstdint>

#include "internal/tracker/client.hpp"

// The path of a tracker's body after the HTTP exchange: decode, then parse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = bencode::Decode({data, size});
  if (!decoded || !decoded->IsDict()) return 0;
  auto resp = tracker::TrackerClient::parseTrackerResponse(decoded->AsDict());
  if (resp) {
    for (const auto& peer : resp->Peers) (void)peer.String();
    for (const auto& peer : resp->Peers6) (void)peer.String();
  }
  return 0;
}
