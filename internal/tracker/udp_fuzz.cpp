#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/tracker/udp.hpp"

// A udp tracker's datagram, read as both responses and in both address
// families. The seeds carry transaction id 0x01020304.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  constexpr uint32_t kTID = 0x01020304;
  (void)tracker::UDPAnswersTransaction(datagram, kTID);
  (void)tracker::ParseUDPConnectResponse(datagram, kTID);
  for (bool ipv6 : {false, true}) {
    auto resp = tracker::ParseUDPAnnounceResponse(datagram, kTID, ipv6);
    if (resp) {
      for (const auto& peer : resp->Peers) (void)peer.String();
    }
  }
  return 0;
}
