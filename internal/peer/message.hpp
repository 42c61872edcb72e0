#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/result.hpp"

namespace peer {

// Message ids of the wire protocol.
inline constexpr uint8_t MsgChoke = 0;
inline constexpr uint8_t MsgUnchoke = 1;
inline constexpr uint8_t MsgInterested = 2;
inline constexpr uint8_t MsgNotInterested = 3;
inline constexpr uint8_t MsgHave = 4;
inline constexpr uint8_t MsgBitfield = 5;
inline constexpr uint8_t MsgRequest = 6;
inline constexpr uint8_t MsgPiece = 7;
inline constexpr uint8_t MsgCancel = 8;
inline constexpr uint8_t MsgPort = 9;
// The fast extension's.
inline constexpr uint8_t MsgSuggestPiece = 0x0D;
inline constexpr uint8_t MsgHaveAll = 0x0E;
inline constexpr uint8_t MsgHaveNone = 0x0F;
inline constexpr uint8_t MsgRejectRequest = 0x10;
inline constexpr uint8_t MsgAllowedFast = 0x11;

// The largest block this downloader asks for.
inline constexpr std::size_t kMaxBlockLength = 16384;
// Largest frame body (id + payload) a reader accepts unless told otherwise:
// a piece message with a full block (16384 + 9) and a bitfield for up to
// 2^20 pieces (2^17 + 1) both fit. Longer frames are refused before any
// buffer of that size is allocated.
inline constexpr std::size_t kDefaultMaxFrameSize = (std::size_t{1} << 17) + 1;

// One frame after its length prefix. A keep-alive is not a Message: readers
// return, and writers take, an empty std::optional<Message> for it.
struct Message {
  uint8_t ID = 0;
  common::BufferView Payload;  // may be empty; a view into the frame's buffer

  // The frame: 4-byte big-endian length, id, payload.
  std::vector<uint8_t> Serialize() const;
};

// The frame of `msg`; an empty optional gives the keep-alive 00 00 00 00.
std::vector<uint8_t> Serialize(const std::optional<Message>& msg);

Message NewMessage(uint8_t id, common::BufferView payload = {});
Message NewInterestedMessage();
Message NewRequestMessage(uint32_t index, uint32_t begin, uint32_t length);
Message NewCancelMessage(uint32_t index, uint32_t begin, uint32_t length);

// Bytes of a request or cancel frame: length prefix, id, three numbers.
inline constexpr std::size_t kRequestFrameSize = 17;
// Writes the request (or, with cancel, the cancel) frame into out, which
// needs kRequestFrameSize bytes: requests are sent in batches from a fixed
// buffer, with no message built per request.
void PutRequestFrame(std::span<uint8_t, kRequestFrameSize> out, bool cancel, uint32_t index, uint32_t begin,
                     uint32_t length);

// A byte stream that frames are read from (a socket, or memory in tests).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads between 1 and out.size() bytes and returns the count; 0 means
  // the stream ended in order. out is never empty.
  virtual common::Result<std::size_t> ReadSome(std::span<uint8_t> out) = 0;
};

// Bytes held in memory, handed out at most `step` bytes per read (so tests
// and fuzzing can cut frames at every boundary).
class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::span<const uint8_t> bytes, std::size_t step = SIZE_MAX)
      : bytes_(bytes), step_(step == 0 ? 1 : step) {}
  common::Result<std::size_t> ReadSome(std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> bytes_;
  std::size_t step_;
};

// Reads frames from a stream in large chunks and hands each frame out as a
// view into the chunk it was read into, so a block reaches its consumer
// without being copied. Not safe for concurrent use.
class FrameReader {
 public:
  explicit FrameReader(ByteStream& stream, std::size_t maxFrameSize = kDefaultMaxFrameSize);
  explicit FrameReader(std::size_t maxFrameSize = kDefaultMaxFrameSize);

  // One frame: a Message, or an empty optional for a keep-alive. Errors:
  // kind EndOfStream when the stream ended before the first byte of the
  // length prefix or of the frame body (an orderly close), UnexpectedEnd
  // when it ended inside either, a frame longer than the limit, or the
  // stream's own failure.
  common::Result<std::optional<Message>> ReadFrame();

  // Whether the next ReadFrame can answer from what is already buffered,
  // without reading from the stream.
  bool HasBufferedFrame() const;

  // Fed from outside instead (an event loop reads the socket): Space is
  // where the next read goes, room for at least the frame under way;
  // Filled counts the bytes read into it; TakeBuffered hands out a whole
  // frame once it is there. A reader made without a stream is fed only.
  std::span<uint8_t> Space();
  void Filled(std::size_t n);
  // ready: a frame (or keep-alive) is in msg; otherwise more bytes are
  // needed. Fails only on a frame longer than the limit.
  struct Taken {
    bool ready = false;
    std::optional<Message> msg;
  };
  common::Result<Taken> TakeBuffered();
  // Why the stream's end ends the frames, as ReadFrame would say it.
  common::Error EndError() const;

  // Called by ReadFrame, with the frame's message id, each time bytes of a
  // frame body arrive and the frame is still incomplete: a block that
  // trickles in over a slow link shows that it is on its way.
  void SetOnPartialBody(std::function<void(uint8_t id)> hook) { onPartialBody_ = std::move(hook); }

 private:
  // body: the bytes are a frame body (its id first), for onPartialBody_.
  common::Status fill(std::size_t need, bool body = false);

  // Room for `need` unread bytes from start_ on.
  void reserve(std::size_t need);

  ByteStream* stream_;
  std::size_t maxFrameSize_;
  common::BufferView chunk_;  // the whole chunk; frames are slices of it
  std::size_t start_ = 0;     // first unread byte in chunk_
  std::size_t end_ = 0;       // one past the last byte read into chunk_
  std::function<void(uint8_t)> onPartialBody_;
};

// Reads one frame from `reader` (see FrameReader::ReadFrame).
common::Result<std::optional<Message>> DeserializeMessage(FrameReader& reader);

struct PieceMessage {
  uint32_t Index = 0;
  uint32_t Begin = 0;
  common::BufferView Data;  // a view into the payload, not a copy
};

struct RequestMessage {
  uint32_t Index = 0;
  uint32_t Begin = 0;
  uint32_t Length = 0;
};

// Payload parsers; each checks only the payload's length.
common::Result<uint32_t> ParseHaveMessage(std::span<const uint8_t> payload);
common::Result<PieceMessage> ParsePieceMessage(const common::BufferView& payload);
common::Result<RequestMessage> ParseRequestMessage(std::span<const uint8_t> payload);
common::Result<RequestMessage> ParseCancelMessage(std::span<const uint8_t> payload);
common::Result<uint16_t> ParsePortMessage(std::span<const uint8_t> payload);
// Suggest piece and allowed fast name a piece as a have does; a reject
// names a block as a request does.
common::Result<uint32_t> ParsePieceIndexMessage(std::span<const uint8_t> payload);
common::Result<RequestMessage> ParseRejectMessage(std::span<const uint8_t> payload);

// Bitfield bit operations: piece 0 is the most significant bit of byte 0;
// out-of-range indexes read false and are not recorded.
bool BitfieldHas(std::span<const uint8_t> bitfield, int64_t index);
void BitfieldSet(std::span<uint8_t> bitfield, int64_t index);

}  // namespace peer
