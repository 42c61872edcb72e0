#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/mutex.hpp"
#include "internal/common/result.hpp"
#include "internal/peer/message.hpp"

namespace peer {

// A connected TCP socket. Reads and writes may run on different tasks at
// once; Close() may come from any task and wakes both. The descriptor is
// shut down at once by Close() but released only when no call is using it
// any more, so a late read or write never touches a reused descriptor.
class Socket : public ByteStream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Socket(int fd);  // takes ownership of fd
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Reads what is there (at least 1 byte); 0 = orderly end of stream.
  common::Result<std::size_t> ReadSome(std::span<uint8_t> out) override;
  // Exactly out.size() bytes. Kind EndOfStream when the stream ended before
  // the first byte, UnexpectedEnd when it ended after some.
  common::Status ReadFull(std::span<uint8_t> out);
  // Writes head then body, whole, however the kernel splits them.
  common::Status WriteAll(std::span<const uint8_t> head, std::span<const uint8_t> body = {});

  // Reads and writes that are still unfinished at the deadline fail with a
  // Timeout error. Clock::time_point::max() means no deadline.
  void SetDeadline(Clock::time_point deadline);
  Clock::time_point GetDeadline() const;

  // Whether bytes (or the end of the stream) wait to be read, without
  // waiting; false on a closed socket.
  bool HasInput();

  // Hands the descriptor over to the caller, who closes it; the Socket is
  // closed from then on. -1 when it is closed or in use.
  int Detach();

  // Idempotent; from any task.
  void Close();
  bool IsClosed() const;

  // The remote end as "1.2.3.4:6881" or "[2001:db8::1]:6881"; empty once
  // closed or when the system cannot tell.
  std::string RemoteAddress();

 private:
  bool acquire();
  void release();
  void closeFd();

  int fd_;
  // Bit 31: closing; low bits: calls currently using fd_.
  std::atomic<uint32_t> state_{0};
  std::atomic<bool> fdClosed_{false};
  std::atomic<Clock::rep> deadline_;
};

// What the local side knows about one remote peer on a handshaken socket.
// A bare Peer is for one task at a time, except SendMessage and its
// wrappers, which may be called from several (frames never interleave).
// Inside a Connection the flags and Bitfield are guarded by its lock.
struct Peer {
  std::shared_ptr<Socket> Conn;
  common::Bytes20 ID{};        // the remote's peer id; set by the creator
  common::Bytes20 InfoHash{};
  bool Choked = true;          // the remote is choking us
  bool Choking = true;         // we are choking the remote
  bool Interested = false;     // the remote is interested in us
  bool Interesting = false;    // we told the remote we are interested
  std::vector<uint8_t> Bitfield;  // empty until the remote sends one
  // From sending our handshake to reading the remote's: a round trip that
  // no queue of the remote's uploads stands in; zero when not measured.
  std::chrono::steady_clock::duration HandshakeRoundTrip{};

  Peer(std::shared_ptr<Socket> conn, const common::Bytes20& infoHash,
       std::size_t maxFrameSize = kDefaultMaxFrameSize);

  // Writes the frame of msg (keep-alive when empty) whole; the write's error
  // is returned unchanged.
  common::Status SendMessage(const std::optional<Message>& msg);
  // Writes frames serialized beforehand, whole, in one go: several small
  // messages cost one system call.
  common::Status SendFrames(std::span<const uint8_t> frames);
  // One frame; only one task may read.
  common::Result<std::optional<Message>> ReadMessage();
  // Whether ReadMessage would answer without reading from the socket.
  bool HasBufferedMessage() const { return reader.HasBufferedFrame(); }
  // See FrameReader::SetOnPartialBody; set before the reading task starts.
  void SetOnPartialBody(std::function<void(uint8_t id)> hook) { reader.SetOnPartialBody(std::move(hook)); }
  common::Status SendKeepAlive();
  common::Status SendInterested();
  common::Status SendNotInterested();
  common::Status SendChoke();
  common::Status SendUnchoke();
  common::Status SendBitfield(std::span<const uint8_t> bitfield);

  bool HasPiece(int64_t index) const;
  void SetPiece(int64_t index);

  void SetDeadline(Socket::Clock::time_point deadline);
  void Close();

 private:
  common::Mutex writeMu;  // guards nothing but the socket's write side: one frame at a time
  FrameReader reader;  // used by the reading task only
};

std::unique_ptr<Peer> NewPeer(std::shared_ptr<Socket> conn, const common::Bytes20& infoHash,
                              std::size_t maxFrameSize = kDefaultMaxFrameSize);

// Bitfield bit operations, shared by Peer and Connection: piece 0 is the
// most significant bit of byte 0; out-of-range indexes read false and are
// not recorded.
bool BitfieldHas(std::span<const uint8_t> bitfield, int64_t index);
void BitfieldSet(std::span<uint8_t> bitfield, int64_t index);

}  // namespace peer
