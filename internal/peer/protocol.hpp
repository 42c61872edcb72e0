#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/result.hpp"
#include "internal/peer/message.hpp"

namespace peer {

// One received block. Data is a view into the buffer the frame was read
// into; nothing else in the connection keeps it.
struct PieceData {
  int64_t PieceIndex = 0;
  int64_t Begin = 0;
  common::BufferView Data;
};

// One block request waiting to be sent, or the cancel of one; also a
// request the remote rejected.
struct RequestItem {
  int64_t PieceIndex = 0;
  int64_t Begin = 0;
  int64_t Length = 0;
  bool Cancel = false;
};

// What handling one message hands on to the connection.
struct Handled {
  // A bitfield (or a have all or have none), a have, a choke or an unchoke:
  // what we may ask of the remote changed.
  bool AvailabilityChanged = false;
  // A choke without the fast extension: the remote drops the requests it
  // has, so those not yet sent are void too.
  bool DropUnsent = false;
  std::optional<PieceData> Block;
  // A request the remote rejected (fast extension).
  std::optional<RequestItem> Rejected;
};

// What the remote and we told each other over one connection, and how each
// message changes it; no socket and no timer, so it is driven frame by
// frame. Prints the line of each message, up to a bound for those that
// change nothing. Of one task at a time (the connection's loop).
class Protocol {
 public:
  // numPieces: the torrent's piece count, so that a peer announcing its
  // pieces with haves alone (no bitfield) is recorded; 0 = unknown.
  explicit Protocol(int64_t numPieces = 0) : numPieces_(numPieces) {}

  // The remote's peer id, which names it in the log lines. Before the
  // first message.
  void SetRemote(const common::Bytes20& id);
  const std::string& Name() const { return name_; }
  // Which extensions the connection speaks, before the first message:
  // offered, ours were offered in our handshake; extended and fast, both
  // ends offered the extension protocol or the fast extension. Messages of
  // the fast extension on a connection that offered it one way only are a
  // protocol error; where we offered nothing they are unknown messages.
  void SetExtensions(bool offered, bool extended, bool fast);
  bool ExtensionProtocol() const { return extended_; }
  bool FastExtension() const { return fast_; }

  // Errors are the message's own (a malformed payload); the connection
  // then ends.
  common::Status Handle(const std::optional<Message>& msg, Handled& out);

  // We told the remote we are interested (the message is queued).
  void SetInteresting() { interesting_ = true; }
  // Requests left for the remote; their blocks are now expected.
  void RequestsSent(int64_t n) { requestsOut_ += n; }

  bool Choked() const { return choked_; }            // the remote is choking us
  bool Choking() const { return choking_; }          // we are choking the remote
  bool Interested() const { return interested_; }    // the remote is interested in us
  bool Interesting() const { return interesting_; }  // we told the remote we are interested
  // Requests sent and not yet answered by a block, as far as we can tell (a
  // choke drops them all).
  int64_t RequestsOut() const { return requestsOut_; }
  // Empty until the remote sends one (or, with the piece count known, its
  // first have).
  const std::vector<uint8_t>& Bitfield() const { return bitfield_; }
  bool HasPiece(int64_t index) const { return BitfieldHas(bitfield_, index); }
  // Whether the remote has a piece below totalPieces that is not marked
  // true in completedPieces.
  bool IsUseful(const std::unordered_map<int64_t, bool>& completedPieces, int64_t totalPieces) const;

  // The "reqq" of the remote's extension handshake, as given; unset until
  // one names it.
  std::optional<int64_t> RemoteRequestLimit() const { return remoteRequestLimit_; }
  // Our address as the remote's extension handshake names it.
  const std::optional<std::string>& ReportedAddress() const { return reportedAddress_; }
  // The remote lets us request this piece while it chokes us (kept only
  // with the piece count known).
  bool AllowedFast(int64_t piece) const { return BitfieldHas(allowedFast_, piece); }

 private:
  common::Status handleExtended(const common::BufferView& payload);
  common::Status handleFast(uint8_t id, const common::BufferView& payload, Handled& out);
  // The bitfield of a peer with every piece (all) or none, when the piece
  // count is known.
  void setWholeBitfield(bool all);
  // Whether the line of a message that changed nothing is still printed.
  bool logNoise();

  const int64_t numPieces_;
  common::Bytes20 id_{};
  std::string name_;  // "%x" of the id's first 8 bytes
  bool choked_ = true;
  bool choking_ = true;
  bool interested_ = false;
  bool interesting_ = false;
  std::vector<uint8_t> bitfield_;
  int64_t requestsOut_ = 0;
  bool offered_ = false;
  bool extended_ = false;
  bool fast_ = false;
  bool extensionHandshakeSeen_ = false;
  std::optional<int64_t> remoteRequestLimit_;
  std::optional<std::string> reportedAddress_;
  // A bit per piece, sized by the piece count on the first allowed fast.
  std::vector<uint8_t> allowedFast_;
  // Lines of messages that changed nothing (a have of a piece it had, a
  // block nobody asked for, an unknown message, ...) printed so far: past a
  // bound they are no longer printed, so that a peer cannot grow the log
  // without end.
  int noiseLines_ = 0;
};

}  // namespace peer
