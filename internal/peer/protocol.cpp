#include "internal/peer/protocol.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/common/console.hpp"
#include "internal/peer/extension.hpp"

namespace peer {

namespace {

// Lines of messages that change nothing printed per connection: a normal
// peer sends a handful; a flood of them stops being logged here.
constexpr int kMaxNoiseLines = 100;

}  // namespace

void Protocol::SetRemote(const common::Bytes20& id) {
  id_ = id;
  name_ = common::HexString(std::span(id_).first(8));
}

void Protocol::SetExtensions(bool offered, bool extended, bool fast) {
  offered_ = offered;
  extended_ = offered && extended;
  fast_ = offered && fast;
}

void Protocol::setWholeBitfield(bool all) {
  if (numPieces_ <= 0) return;  // nothing to size it by
  bitfield_.assign(static_cast<std::size_t>((numPieces_ + 7) / 8), all ? 0xff : 0);
  // The spare bits past the last piece stay clear, as in a bitfield sent.
  if (all && numPieces_ % 8 != 0) bitfield_.back() = static_cast<uint8_t>(0xff << (8 - numPieces_ % 8));
}

common::Status Protocol::handleExtended(const common::BufferView& payload) {
  if (payload.size() == 0) return common::Error("empty extended message");
  const uint8_t id = payload[0];
  if (id != kExtensionHandshakeID) {
    // We named no extended messages: whatever comes is none we speak.
    if (logNoise()) {
      common::Print("Unknown extended message ID {} from peer {}, payload length: {}\n", id, name_, payload.size() - 1);
    }
    return common::Ok();
  }
  auto hs = ParseExtensionHandshake(payload.span().subspan(1));
  if (!hs) return std::move(hs).error();
  // A later handshake updates only what it names.
  if (hs->RequestLimit) remoteRequestLimit_ = hs->RequestLimit;
  if (hs->YourIP) reportedAddress_ = hs->YourIP;
  if (!std::exchange(extensionHandshakeSeen_, true) || logNoise()) {
    common::Print("Peer {} sent extension handshake: client {}, reqq {}\n", name_,
                  hs->Client ? common::EscapeBytes(*hs->Client) : std::string("unknown"),
                  hs->RequestLimit ? fmt::format("{}", *hs->RequestLimit) : std::string("none"));
  }
  return common::Ok();
}

bool Protocol::logNoise() {
  if (noiseLines_ > kMaxNoiseLines) return false;
  if (++noiseLines_ <= kMaxNoiseLines) return true;
  common::Print("Peer {} sends many messages we do not need; no longer logging them\n", name_);
  return false;
}

bool Protocol::IsUseful(const std::unordered_map<int64_t, bool>& completedPieces, int64_t totalPieces) const {
  if (bitfield_.empty()) return false;
  const int64_t limit = std::min<int64_t>(totalPieces, static_cast<int64_t>(bitfield_.size()) * 8);
  for (int64_t i = 0; i < limit; ++i) {
    if (!BitfieldHas(bitfield_, i)) continue;
    const auto it = completedPieces.find(i);
    if (it == completedPieces.end() || !it->second) return true;
  }
  return false;
}

common::Status Protocol::Handle(const std::optional<Message>& msg, Handled& out) {
  if (!msg) return common::Ok();  // keep-alive
  // Its line, or none once the peer has sent too many that changed nothing.
  const auto say = [&]<typename... Args>(bool noise, fmt::format_string<Args...> format, Args&&... args) {
    if (!noise || logNoise()) common::Print(format, std::forward<Args>(args)...);
  };
  const common::BufferView& payload = msg->Payload;
  const std::size_t len = payload.size();
  switch (msg->ID) {
    case MsgChoke:
      say(std::exchange(choked_, true), "Peer {} choked us\n", name_);
      // Under the fast extension the remote answers each request still,
      // with its block or a reject.
      if (!fast_) {
        out.DropUnsent = true;
        requestsOut_ = 0;  // it drops them
      }
      out.AvailabilityChanged = true;
      return common::Ok();
    case MsgUnchoke:
      say(!std::exchange(choked_, false), "Peer {} unchoked us\n", name_);
      out.AvailabilityChanged = true;
      return common::Ok();
    case MsgInterested:
      say(std::exchange(interested_, true), "Peer {} is interested in our pieces\n", name_);
      return common::Ok();
    case MsgNotInterested:
      say(!std::exchange(interested_, false), "Peer {} is not interested in our pieces\n", name_);
      return common::Ok();
    case MsgHave: {
      if (len != 4) return common::Errorf("invalid have message payload length: {}", len);
      const uint32_t index = *ParseHaveMessage(payload.span());
      // A peer may announce its pieces by haves alone, without a bitfield.
      if (bitfield_.empty() && numPieces_ > 0 && index < numPieces_) {
        bitfield_.assign(static_cast<std::size_t>((numPieces_ + 7) / 8), 0);
      }
      const bool had = BitfieldHas(bitfield_, index);
      BitfieldSet(bitfield_, index);
      // One it had, or one we do not keep (out of range), changes nothing.
      say(had || !BitfieldHas(bitfield_, index), "Peer {} has piece {}\n", name_, index);
      out.AvailabilityChanged = true;
      return common::Ok();
    }
    case MsgBitfield:
      if (len == 0) return common::Error("empty bitfield message");
      bitfield_.assign(payload.data(), payload.data() + len);
      say(false, "Peer {} sent bitfield of length {}\n", name_, len);
      out.AvailabilityChanged = true;
      return common::Ok();
    case MsgRequest: {
      if (len != 12) return common::Errorf("invalid request message payload length: {}", len);
      const RequestMessage req = *ParseRequestMessage(payload.span());
      if (req.Length == 0) {
        return common::Errorf("invalid request parameters: index={}, begin={}, length={}", req.Index, req.Begin,
                              req.Length);
      }
      if (choking_) {
        say(true, "Ignoring request from choked peer {}\n", name_);
      } else {
        // Nothing is ever served, so no piece counts as held here.
        say(true, "Peer {} requested piece {} that we don't have\n", name_, req.Index);
      }
      return common::Ok();
    }
    case MsgPiece: {
      if (len < 9) return common::Errorf("invalid piece message payload length: {}", len);
      PieceMessage piece = *ParsePieceMessage(payload);
      // A block with no request out is none of ours (the scheduler drops it).
      const bool asked = requestsOut_ > 0;
      if (asked) --requestsOut_;
      say(!asked, "Received piece {}, begin {}, length {} from peer {}\n", piece.Index, piece.Begin,
          piece.Data.size(), name_);
      out.Block.emplace(PieceData{piece.Index, piece.Begin, std::move(piece.Data)});
      return common::Ok();
    }
    case MsgCancel: {
      if (len != 12) return common::Errorf("invalid cancel message payload length: {}", len);
      const RequestMessage req = *ParseCancelMessage(payload.span());
      say(true, "Peer {} cancelled request for piece {}, begin {}, length {}\n", name_, req.Index, req.Begin,
          req.Length);
      say(true, "TODO: Cancel upload for piece {} to peer {}\n", req.Index, name_);
      return common::Ok();
    }
    case MsgPort: {
      if (len != 2) return common::Errorf("invalid port message payload length: {}", len);
      const uint16_t port = *ParsePortMessage(payload.span());
      say(true, "Peer {} DHT port: {}\n", name_, port);
      return common::Ok();
    }
    case MsgSuggestPiece:
    case MsgHaveAll:
    case MsgHaveNone:
    case MsgRejectRequest:
    case MsgAllowedFast:
      if (fast_) return handleFast(msg->ID, payload, out);
      if (offered_) return common::Errorf("fast extension message {} from a peer that did not offer it", msg->ID);
      break;  // we offered nothing: an unknown message, as any other
    case MsgExtended:
      if (extended_) return handleExtended(payload);
      break;
    default:
      break;
  }
  // The remote chose the id bytes; escape them so they cannot drive a terminal.
  say(true, "Unknown message ID {} from peer {}, payload length: {}\n", msg->ID,
      common::EscapeBytes(std::string_view(reinterpret_cast<const char*>(id_.data()), 8)), len);
  return common::Ok();
}

common::Status Protocol::handleFast(uint8_t id, const common::BufferView& payload, Handled& out) {
  const auto say = [&]<typename... Args>(bool noise, fmt::format_string<Args...> format, Args&&... args) {
    if (!noise || logNoise()) common::Print(format, std::forward<Args>(args)...);
  };
  const std::size_t len = payload.size();
  switch (id) {
    case MsgHaveAll:
    case MsgHaveNone: {
      const bool all = id == MsgHaveAll;
      if (len != 0) return common::Errorf("invalid have {} message payload length: {}", all ? "all" : "none", len);
      setWholeBitfield(all);
      say(false, "Peer {} has {} pieces\n", name_, all ? "all" : "no");
      out.AvailabilityChanged = true;
      return common::Ok();
    }
    case MsgRejectRequest: {
      if (len != 12) return common::Errorf("invalid reject request message payload length: {}", len);
      const RequestMessage req = *ParseRejectMessage(payload.span());
      // One nobody asked for is noise; the caller's table tells for sure.
      const bool asked = requestsOut_ > 0;
      if (asked) --requestsOut_;
      say(!asked, "Peer {} rejected request for piece {}, begin {}, length {}\n", name_, req.Index, req.Begin,
          req.Length);
      out.Rejected = RequestItem{req.Index, req.Begin, req.Length};
      return common::Ok();
    }
    case MsgAllowedFast: {
      if (len != 4) return common::Errorf("invalid allowed fast message payload length: {}", len);
      const uint32_t index = *ParsePieceIndexMessage(payload.span());
      // Sized by the torrent, so a flood of them keeps to one bit a piece.
      if (allowedFast_.empty() && numPieces_ > 0) allowedFast_.assign(static_cast<std::size_t>((numPieces_ + 7) / 8), 0);
      const bool had = BitfieldHas(allowedFast_, index);
      if (index < numPieces_) BitfieldSet(allowedFast_, index);
      say(had || !BitfieldHas(allowedFast_, index), "Peer {} allows piece {} while choking us\n", name_, index);
      return common::Ok();
    }
    default: {  // MsgSuggestPiece: a hint we do not take
      if (len != 4) return common::Errorf("invalid suggest piece message payload length: {}", len);
      say(true, "Peer {} suggests piece {}\n", name_, *ParsePieceIndexMessage(payload.span()));
      return common::Ok();
    }
  }
}

}  // namespace peer
