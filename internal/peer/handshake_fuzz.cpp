// Handshakes from arbitrary bytes: a parsed handshake serializes back to
// the first 68 bytes, reserved bytes aside.
#include <cstdlib>

#include "internal/peer/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = peer::DeserializeHandshake({data, size});
  if (!h) return 0;
  const std::vector<uint8_t> out = h->Serialize();
  if (out.size() != peer::kHandshakeLength || !std::equal(out.begin(), out.begin() + 20, data) ||
      !std::equal(out.begin() + 28, out.end(), data + 28)) {
    std::abort();
  }
  return 0;
}
