// Frames and payloads from arbitrary bytes: reading must end in a value or
// an error, never a crash, and every frame read must serialize back to the
// bytes it came from.
#include <cstdlib>

#include "internal/peer/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the read size and the frame limit, so frames
  // are cut at every point and the limit is met often.
  const std::size_t step = data[0] % 9 == 0 ? SIZE_MAX : data[0] % 9;
  const std::size_t limit = 1 + std::size_t{data[1]} * 64;
  std::span<const uint8_t> bytes(data + 2, size - 2);

  peer::MemoryStream stream(bytes, step);
  peer::FrameReader reader(stream, limit);
  std::size_t consumed = 0;
  for (;;) {
    (void)reader.HasBufferedFrame();
    auto m = peer::DeserializeMessage(reader);
    if (!m) break;
    const std::vector<uint8_t> frame = peer::Serialize(*m);
    if (frame.size() > bytes.size() - consumed ||
        !std::equal(frame.begin(), frame.end(), bytes.begin() + consumed)) {
      std::abort();
    }
    consumed += frame.size();
    if (!m->has_value()) continue;
    const peer::Message& msg = **m;
    const auto payload = msg.Payload.span();
    switch (msg.ID) {
      case peer::MsgHave:
        (void)peer::ParseHaveMessage(payload);
        break;
      case peer::MsgPiece: {
        auto piece = peer::ParsePieceMessage(msg.Payload);
        if (piece && piece->Data.size() + 8 != msg.Payload.size()) std::abort();
        break;
      }
      case peer::MsgRequest:
        (void)peer::ParseRequestMessage(payload);
        break;
      case peer::MsgCancel:
        (void)peer::ParseCancelMessage(payload);
        break;
      case peer::MsgPort:
        (void)peer::ParsePortMessage(payload);
        break;
      default:
        break;
    }
  }
  return 0;
}
