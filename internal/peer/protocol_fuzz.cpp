// Frames from arbitrary bytes, handled one by one as a connection would:
// handling must end in a state or an error, never a crash, and the state
// must stay what each message says (a choke voids our requests, a have
// within the torrent is recorded, a block is a view of its own frame), with
// and without the extensions spoken.
#include <cstdlib>
#include <cstring>

#include "internal/common/console.hpp"
#include "internal/peer/message.hpp"
#include "internal/peer/connection.hpp"
#include "internal/peer/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  common::SetQuiet(true);  // the lines are not what is checked
  // The first bytes pick the torrent's piece count (0: unknown), how many
  // requests we send between frames and which extensions are spoken.
  const int64_t numPieces = data[0] % 4 == 0 ? 0 : int64_t{data[0]} * 37;
  const int64_t sentEach = data[1] % 6;
  const int spoken = (data[1] / 6) % 4;  // bit 0: offered; bit 1: both offered both
  const bool offered = spoken & 1, both = offered && (spoken & 2);
  std::span<const uint8_t> bytes(data + 2, size - 2);

  peer::Protocol protocol(numPieces);
  protocol.SetRemote(common::Bytes20{});
  protocol.SetExtensions(offered, both, both);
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
    const bool handled = protocol.Handle(msg, out).has_value();
    if (!msg) continue;
    const bool fastID = msg->ID >= peer::MsgSuggestPiece && msg->ID <= peer::MsgAllowedFast;
    // Of a peer that did not offer the fast extension we offered, its
    // messages end the connection.
    if (fastID && offered && !both && handled) std::abort();
    if (!handled) return 0;  // the connection ends here
    if (protocol.RequestsOut() < 0 || protocol.RequestsOut() > before) std::abort();
    if (out.Rejected && (!both || msg->ID != peer::MsgRejectRequest)) std::abort();
    const auto payload = msg->Payload.span();
    switch (msg->ID) {
      case peer::MsgChoke:
        // Under the fast extension the remote answers each request still.
        if (!protocol.Choked() || out.DropUnsent == both) std::abort();
        if (protocol.RequestsOut() != (both ? before : 0)) std::abort();
        break;
      case peer::MsgHaveAll:
      case peer::MsgHaveNone:
        if (both && numPieces > 0) {
          if (protocol.Bitfield().size() != static_cast<std::size_t>((numPieces + 7) / 8)) std::abort();
          if (protocol.HasPiece(numPieces - 1) != (msg->ID == peer::MsgHaveAll) || protocol.HasPiece(numPieces)) {
            std::abort();
          }
        }
        break;
      case peer::MsgRejectRequest:
        if (both && (!out.Rejected || before - protocol.RequestsOut() != (before > 0 ? 1 : 0))) std::abort();
        break;
      case peer::MsgAllowedFast: {
        if (!both) break;  // an unknown message, of any length
        const uint32_t index = *peer::ParsePieceIndexMessage(payload);
        if (protocol.AllowedFast(index) != (index < numPieces)) std::abort();
        break;
      }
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
