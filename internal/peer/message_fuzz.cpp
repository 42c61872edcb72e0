// Frames and payloads from arbitrary bytes: reading must end in a value or
// an error, never a crash, and every frame read must serialize back to the
// bytes it came from. Fed from outside, in the same cuts, the reader must
// hand out the same frames and end the same way.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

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
  peer::FrameReader fed(limit);
  std::size_t fedAt = 0;
  // The fed reader's next frame, or its error at the end of the bytes.
  const auto nextFed = [&]() -> common::Result<std::optional<peer::Message>> {
    for (;;) {
      auto taken = fed.TakeBuffered();
      if (!taken) return std::move(taken).error();
      if (taken->ready) return std::move(taken->msg);
      if (fedAt == bytes.size()) return fed.EndError();
      const std::span<uint8_t> space = fed.Space();
      const std::size_t n = std::min({space.size(), step, bytes.size() - fedAt});
      std::memcpy(space.data(), bytes.data() + fedAt, n);
      fedAt += n;
      fed.Filled(n);
    }
  };
  std::size_t consumed = 0;
  for (;;) {
    (void)reader.HasBufferedFrame();
    auto m = peer::DeserializeMessage(reader);
    auto f = nextFed();
    if (m.has_value() != f.has_value()) std::abort();
    if (!m) {
      if (m.error().Message() != f.error().Message()) std::abort();
      break;
    }
    if (peer::Serialize(*m) != peer::Serialize(*f)) std::abort();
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
      case peer::MsgSuggestPiece:
      case peer::MsgAllowedFast:
        if (peer::ParsePieceIndexMessage(payload).has_value() != (payload.size() == 4)) std::abort();
        break;
      case peer::MsgRejectRequest:
        if (peer::ParseRejectMessage(payload).has_value() != (payload.size() == 12)) std::abort();
        break;
      default:
        break;
    }
  }
  return 0;
}
