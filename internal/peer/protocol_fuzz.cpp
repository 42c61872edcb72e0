// Frames from arbitrary bytes, handled one by one as a connection would:
// handling must end in a state or an error, never a crash, and the state
// must stay what each message says (a choke voids our requests, a have
// within the torrent is recorded, a block is a view of its own frame).
#include <cstdlib>
#include <cstring>

#include "internal/common/console.hpp"
#include "internal/peer/message.hpp"
#include "internal/peer/connection.hpp"
#include "internal/peer/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  common::SetQuiet(true);  // the lines are not what is checked
  // The first bytes pick the torrent's piece count (0: unknown) and how
  // many requests we send between frames.
  const int64_t numPieces = data[0] % 4 == 0 ? 0 : int64_t{data[0]} * 37;
  const int64_t sentEach = data[1] % 6;
  std::span<const uint8_t> bytes(data + 2, size - 2);

  peer::Protocol protocol(numPieces);
  protocol.SetRemote(common::Bytes20{});
  peer::FrameReader reader{peer::MaxFrameSizeFor(numPieces)};
  std::size_t at = 0;
  for (;;) {
    auto taken = reader.TakeBuffered();
    if (!taken) return 0;
    if (!taken->ready) {
      if (at == bytes.size()) return 0;
      const std::span<uint8_t> space = reader.Space();
      const std::size_t n = std::min(space.size(), bytes.size() - at);
      std::memcpy(space.data(), bytes.data() + at, n);
      at += n;
      reader.Filled(n);
      continue;
    }
    protocol.RequestsSent(sentEach);
    const std::optional<peer::Message>& msg = taken->msg;
    const int64_t before = protocol.RequestsOut();
    peer::Handled out;
    if (!protocol.Handle(msg, out)) return 0;  // the connection ends here
    if (protocol.RequestsOut() < 0 || protocol.RequestsOut() > before) std::abort();
    if (!msg) continue;
    const auto payload = msg->Payload.span();
    switch (msg->ID) {
      case peer::MsgChoke:
        if (!protocol.Choked() || protocol.RequestsOut() != 0 || !out.DropUnsent) std::abort();
        break;
      case peer::MsgHave: {
        // Recorded if within the torrent and the bitfield it keeps (a short
        // bitfield a peer sent is kept as it came).
        const uint32_t index = *peer::ParseHaveMessage(payload);
        const bool kept = index < numPieces && index / 8 < protocol.Bitfield().size();
        if (kept && !protocol.HasPiece(index)) std::abort();
        break;
      }
      case peer::MsgBitfield:
        if (protocol.Bitfield().size() != payload.size()) std::abort();
        break;
      case peer::MsgPiece: {
        if (!out.Block) std::abort();
        const auto block = out.Block->Data.span();
        if (block.size() + 8 != payload.size() ||
            (!block.empty() && block.data() != payload.data() + 8)) {
          std::abort();
        }
        break;
      }
      default:
        if (out.Block) std::abort();
    }
  }
}
