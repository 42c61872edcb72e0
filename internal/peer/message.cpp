#include "internal/peer/message.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace peer {

namespace {

// Chunks are large so that one read brings in many frames; a chunk is kept
// alive by the views of the frames read into it.
constexpr std::size_t kChunkSize = 256 * 1024;

uint32_t readU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

common::Error endOfStream() { return common::Error("EOF", common::ErrorKind::EndOfStream); }
common::Error unexpectedEnd() { return common::Error("unexpected EOF", common::ErrorKind::UnexpectedEnd); }

}  // namespace

std::vector<uint8_t> Message::Serialize() const {
  std::vector<uint8_t> out(5 + Payload.size());
  putU32(out.data(), static_cast<uint32_t>(Payload.size() + 1));
  out[4] = ID;
  if (!Payload.empty()) std::memcpy(out.data() + 5, Payload.data(), Payload.size());
  return out;
}

std::vector<uint8_t> Serialize(const std::optional<Message>& msg) {
  if (!msg) return std::vector<uint8_t>(4, 0);
  return msg->Serialize();
}

Message NewMessage(uint8_t id, common::BufferView payload) { return Message{id, std::move(payload)}; }

Message NewInterestedMessage() { return NewMessage(MsgInterested); }

Message NewRequestMessage(uint32_t index, uint32_t begin, uint32_t length) {
  common::BufferView payload = common::BufferView::Allocate(12);
  putU32(payload.mutableData(), index);
  putU32(payload.mutableData() + 4, begin);
  putU32(payload.mutableData() + 8, length);
  return NewMessage(MsgRequest, std::move(payload));
}

Message NewCancelMessage(uint32_t index, uint32_t begin, uint32_t length) {
  Message m = NewRequestMessage(index, begin, length);
  m.ID = MsgCancel;
  return m;
}

void PutRequestFrame(std::span<uint8_t, kRequestFrameSize> out, bool cancel, uint32_t index, uint32_t begin,
                     uint32_t length) {
  putU32(out.data(), kRequestFrameSize - 4);
  out[4] = cancel ? MsgCancel : MsgRequest;
  putU32(out.data() + 5, index);
  putU32(out.data() + 9, begin);
  putU32(out.data() + 13, length);
}

common::Result<std::size_t> MemoryStream::ReadSome(std::span<uint8_t> out) {
  const std::size_t n = std::min({out.size(), bytes_.size(), step_});
  if (n > 0) std::memcpy(out.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

FrameReader::FrameReader(ByteStream& stream, std::size_t maxFrameSize)
    : stream_(&stream), maxFrameSize_(maxFrameSize) {}

FrameReader::FrameReader(std::size_t maxFrameSize) : stream_(nullptr), maxFrameSize_(maxFrameSize) {}

void FrameReader::reserve(std::size_t need) {
  if (chunk_.size() - start_ >= need) return;
  // Not enough room left: move the unread tail (part of one frame at most)
  // to a fresh chunk. The old chunk lives on in the views handed out.
  const std::size_t have = end_ - start_;
  // Read into before it is read from: no zeroing needed.
  common::BufferView next = common::BufferView::AllocateUninitialized(std::max(kChunkSize, need));
  if (have > 0) std::memcpy(next.mutableData(), chunk_.data() + start_, have);
  chunk_ = std::move(next);
  start_ = 0;
  end_ = have;
}

// Makes at least `need` unread bytes available. When the stream ends first:
// EndOfStream if nothing of them had arrived, UnexpectedEnd otherwise.
common::Status FrameReader::fill(std::size_t need, bool body) {
  if (end_ - start_ >= need) return common::Ok();
  if (stream_ == nullptr) return common::Error("frame reader has no stream");
  reserve(need);
  while (end_ - start_ < need) {
    auto n = stream_->ReadSome({chunk_.mutableData() + end_, chunk_.size() - end_});
    if (!n) return n.error();
    if (*n == 0) return end_ == start_ ? endOfStream() : unexpectedEnd();
    end_ += *n;
    if (body && onPartialBody_ && end_ - start_ < need) onPartialBody_(chunk_.data()[start_]);
  }
  return common::Ok();
}

common::Result<std::optional<Message>> FrameReader::ReadFrame() {
  if (auto s = fill(4); !s) return s.error();
  const uint32_t n = readU32(chunk_.data() + start_);
  start_ += 4;
  if (n == 0) return std::optional<Message>();
  if (n > maxFrameSize_) {
    return common::Errorf("frame length {} exceeds the limit of {} bytes", n, maxFrameSize_);
  }
  if (auto s = fill(n, true); !s) return s.error();
  common::BufferView frame = chunk_.Sub(start_, n);
  start_ += n;
  return std::optional<Message>(Message{frame[0], frame.Sub(1)});
}

bool FrameReader::HasBufferedFrame() const {
  const std::size_t have = end_ - start_;
  if (have < 4) return false;
  const uint32_t n = readU32(chunk_.data() + start_);
  return n > maxFrameSize_ || have - 4 >= n;
}

std::span<uint8_t> FrameReader::Space() {
  const std::size_t have = end_ - start_;
  std::size_t need = 4;
  if (have >= 4) {
    const uint32_t n = readU32(chunk_.data() + start_);
    // A frame over the limit is refused by TakeBuffered, never buffered.
    if (n <= maxFrameSize_) need = std::max<std::size_t>(4 + n, have + 1);
  }
  // Room for the frame under way and at least one byte more.
  reserve(std::max(need, have + 1));
  return {chunk_.mutableData() + end_, chunk_.size() - end_};
}

void FrameReader::Filled(std::size_t n) {
  end_ += n;
  const std::size_t have = end_ - start_;
  if (!onPartialBody_ || have <= 4) return;
  const uint32_t len = readU32(chunk_.data() + start_);
  if (len > 0 && len <= maxFrameSize_ && have - 4 < len) onPartialBody_(chunk_.data()[start_ + 4]);
}

common::Result<FrameReader::Taken> FrameReader::TakeBuffered() {
  const std::size_t have = end_ - start_;
  if (have < 4) return Taken{};
  const uint32_t n = readU32(chunk_.data() + start_);
  if (n > maxFrameSize_) {
    return common::Errorf("frame length {} exceeds the limit of {} bytes", n, maxFrameSize_);
  }
  if (have - 4 < n) return Taken{};
  start_ += 4;
  if (n == 0) return Taken{true, std::nullopt};
  common::BufferView frame = chunk_.Sub(start_, n);
  start_ += n;
  return Taken{true, Message{frame[0], frame.Sub(1)}};
}

common::Error FrameReader::EndError() const {
  // Between frames, or after a length prefix with none of its body: an
  // orderly close.
  const std::size_t have = end_ - start_;
  return have == 0 || have == 4 ? endOfStream() : unexpectedEnd();
}

common::Result<std::optional<Message>> DeserializeMessage(FrameReader& reader) {
  return reader.ReadFrame();
}

common::Result<uint32_t> ParseHaveMessage(std::span<const uint8_t> payload) {
  if (payload.size() != 4) return common::Errorf("invalid have message length: {}", payload.size());
  return readU32(payload.data());
}

common::Result<PieceMessage> ParsePieceMessage(const common::BufferView& payload) {
  if (payload.size() < 8) return common::Errorf("piece message too short: {}", payload.size());
  return PieceMessage{readU32(payload.data()), readU32(payload.data() + 4), payload.Sub(8)};
}

common::Result<RequestMessage> ParseRequestMessage(std::span<const uint8_t> payload) {
  if (payload.size() != 12) {
    return common::Errorf("invalid request message length: {}", payload.size());
  }
  return RequestMessage{readU32(payload.data()), readU32(payload.data() + 4),
                        readU32(payload.data() + 8)};
}

common::Result<RequestMessage> ParseCancelMessage(std::span<const uint8_t> payload) {
  return ParseRequestMessage(payload);
}

common::Result<uint16_t> ParsePortMessage(std::span<const uint8_t> payload) {
  if (payload.size() != 2) return common::Errorf("invalid port message length: {}", payload.size());
  return static_cast<uint16_t>((payload[0] << 8) | payload[1]);
}

common::Result<uint32_t> ParsePieceIndexMessage(std::span<const uint8_t> payload) {
  if (payload.size() != 4) return common::Errorf("invalid piece index message length: {}", payload.size());
  return readU32(payload.data());
}

common::Result<RequestMessage> ParseRejectMessage(std::span<const uint8_t> payload) {
  return ParseRequestMessage(payload);
}

bool BitfieldHas(std::span<const uint8_t> bitfield, int64_t index) {
  if (index < 0) return false;
  const auto byte = static_cast<uint64_t>(index) / 8;
  if (byte >= bitfield.size()) return false;
  return bitfield[byte] & (0x80 >> (index % 8));
}

void BitfieldSet(std::span<uint8_t> bitfield, int64_t index) {
  if (index < 0) return;
  const auto byte = static_cast<uint64_t>(index) / 8;
  if (byte >= bitfield.size()) return;
  bitfield[byte] |= static_cast<uint8_t>(0x80 >> (index % 8));
}

}  // namespace peer
