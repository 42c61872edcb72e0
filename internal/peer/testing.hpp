#pragma once
// Blocking sockets and the handshake over them: what the tests and the
// bench drive a connection with, and nothing the download uses.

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
#include "internal/common/result.hpp"
#include "internal/peer/connection.hpp"
#include "internal/peer/handshake.hpp"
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

// Sends our handshake, then reads and checks the remote's, all within
// `timeout`; the socket is left without a deadline on every way out.
common::Result<Handshake> PerformHandshake(Socket& socket, const common::Bytes20& infoHash,
                                           const common::Bytes20& peerID,
                                           std::chrono::milliseconds timeout = kHandshakeTimeout);

// A connection over a socket of the blocking kind, whose descriptor it takes
// over (a stopped connection if it is closed or in use). Not yet started;
// the caller sets ID.
std::shared_ptr<Connection> NewConnection(std::shared_ptr<Socket> socket, const common::Bytes20& infoHash,
                                          ConnectionOptions options = {});

// A connection over one end of a socket pair whose other end is closed,
// never started: for those that only count, stop and hand connections over.
std::shared_ptr<Connection> IdleConnection();

}  // namespace peer
