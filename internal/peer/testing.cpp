#include "internal/peer/testing.hpp"

#include <cerrno>
#include <algorithm>
#include <climits>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/common/event_loop.hpp"

namespace peer {

namespace {

constexpr uint32_t kClosing = 1u << 31;

common::Error closedError() {
  return common::Error("use of closed network connection", common::ErrorKind::Closed);
}

common::Error timeoutError() { return common::Error("i/o timeout", common::ErrorKind::Timeout); }

// Waits until fd is ready for `events` or the deadline passes.
common::Status waitReady(int fd, short events, Socket::Clock::time_point deadline) {
  for (;;) {
    const auto now = Socket::Clock::now();
    if (now >= deadline) return timeoutError();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{fd, events, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (r > 0) return common::Ok();
    if (r < 0 && errno != EINTR) return common::Error::FromErrno(errno);
  }
}

// Calls op(flags) until it succeeds, retrying interrupted calls; with a
// deadline the call is non-blocking and preceded by a wait for readiness.
template <typename Op>
common::Result<std::size_t> ioWithDeadline(int fd, short events, Socket::Clock::time_point deadline,
                                           Op op) {
  const bool timed = deadline != Socket::Clock::time_point::max();
  for (;;) {
    if (timed) {
      if (auto s = waitReady(fd, events, deadline); !s) return s.error();
    }
    const ssize_t r = op(timed ? MSG_DONTWAIT : 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (timed && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return common::Error::FromErrno(errno);
  }
}

}  // namespace

Socket::Socket(int fd) : fd_(fd), deadline_(Clock::time_point::max().time_since_epoch().count()) {}

Socket::~Socket() { closeFd(); }

bool Socket::acquire() {
  const uint32_t prev = state_.fetch_add(1, std::memory_order_acq_rel);
  if (prev & kClosing) {
    release();
    return false;
  }
  return true;
}

void Socket::release() {
  const uint32_t prev = state_.fetch_sub(1, std::memory_order_acq_rel);
  if (prev == (kClosing | 1)) closeFd();
}

void Socket::closeFd() {
  if (!fdClosed_.exchange(true)) ::close(fd_);
}

void Socket::Close() {
  // Counts itself as a user while it shuts the socket down, so a call that
  // fails to acquire cannot release the descriptor under it.
  uint32_t cur = state_.load(std::memory_order_acquire);
  do {
    if (cur & kClosing) return;
  } while (!state_.compare_exchange_weak(cur, (cur | kClosing) + 1, std::memory_order_acq_rel));
  ::shutdown(fd_, SHUT_RDWR);
  release();
}

int Socket::Detach() {
  uint32_t idle = 0;
  if (!state_.compare_exchange_strong(idle, kClosing, std::memory_order_acq_rel)) return -1;
  fdClosed_.store(true);  // closed by its new owner, not by this
  return fd_;
}

std::string Socket::RemoteAddress() {
  if (!acquire()) return {};
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const bool ok = ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  release();
  if (!ok) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6.sin6_port));
  }
  return {};
}

bool Socket::IsClosed() const { return state_.load(std::memory_order_acquire) & kClosing; }

void Socket::SetDeadline(Clock::time_point deadline) {
  deadline_.store(deadline.time_since_epoch().count(), std::memory_order_release);
}

Socket::Clock::time_point Socket::GetDeadline() const {
  return Clock::time_point(Clock::duration(deadline_.load(std::memory_order_acquire)));
}

common::Result<std::size_t> Socket::ReadSome(std::span<uint8_t> out) {
  if (!acquire()) return closedError();
  auto r = ioWithDeadline(fd_, POLLIN, GetDeadline(), [&](int flags) {
    return ::recv(fd_, out.data(), out.size(), flags);
  });
  release();
  return r;
}

bool Socket::HasInput() {
  if (!acquire()) return false;
  pollfd p{fd_, POLLIN, 0};
  const bool ready = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  release();
  return ready;
}

common::Status Socket::ReadFull(std::span<uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = ReadSome(out.subspan(got));
    if (!n) return n.error();
    if (*n == 0) {
      if (got == 0) return common::Error("EOF", common::ErrorKind::EndOfStream);
      return common::Error("unexpected EOF", common::ErrorKind::UnexpectedEnd);
    }
    got += *n;
  }
  return common::Ok();
}

common::Status Socket::WriteAll(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (!acquire()) return closedError();
  iovec iov[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                  {const_cast<uint8_t*>(body.data()), body.size()}};
  std::size_t first = 0;  // first iovec with bytes left
  common::Status status;
  while (first < 2) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = 2 - first;
    auto n = ioWithDeadline(fd_, POLLOUT, GetDeadline(), [&](int flags) {
      return ::sendmsg(fd_, &msg, flags | MSG_NOSIGNAL);
    });
    if (!n) {
      status = n.error();
      break;
    }
    // Advance past what the kernel took.
    for (std::size_t left = *n; left > 0 && first < 2;) {
      const std::size_t take = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      left -= take;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  release();
  return status;
}

common::Result<Handshake> PerformHandshake(Socket& socket, const common::Bytes20& infoHash,
                                           const common::Bytes20& peerID,
                                           std::chrono::milliseconds timeout) {
  socket.SetDeadline(Socket::Clock::now() + timeout);
  // The connection that follows reads without a time limit.
  struct ClearDeadline {
    Socket& s;
    ~ClearDeadline() { s.SetDeadline(Socket::Clock::time_point::max()); }
  } clear{socket};

  const std::vector<uint8_t> ours = NewHandshake(infoHash, peerID).Serialize();
  if (auto s = socket.WriteAll(ours); !s) {
    return common::Error::Wrap("failed to send handshake", s.error());
  }
  std::array<uint8_t, kHandshakeLength> buf{};
  if (auto s = socket.ReadFull({buf.data(), 1}); !s) {
    return PstrlenReadFailed(s.error());
  }
  if (buf[0] != kProtocolName.size()) {
    return common::Errorf("invalid protocol string length: {}", buf[0]);
  }
  if (auto s = socket.ReadFull({buf.data() + 1, kHandshakeLength - 1}); !s) {
    return common::Error::Wrap("failed to read handshake", s.error());
  }
  auto theirs = DeserializeHandshake(buf);
  if (!theirs) return common::Error::Wrap("failed to parse handshake", theirs.error());
  if (theirs->InfoHash != infoHash) return common::Error("info hash mismatch");
  return theirs;
}


namespace {

// The descriptor's protocol, which asio needs to adopt it.
asio::ip::tcp protocolOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_INET6) {
    return asio::ip::tcp::v6();
  }
  return asio::ip::tcp::v4();
}

}  // namespace

std::shared_ptr<Connection> NewConnection(std::shared_ptr<Socket> sock, const common::Bytes20& /*infoHash*/,
                                          ConnectionOptions options) {
  asio::ip::tcp::socket socket(common::NetworkLoop());
  // The loop's socket takes the descriptor over.
  const int fd = sock->Detach();
  std::error_code ec;
  if (fd >= 0) socket.assign(protocolOf(fd), fd, ec);
  if (fd >= 0 && ec) ::close(fd);
  return NewConnection(std::move(socket), options);
}

std::shared_ptr<Connection> IdleConnection() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return NewConnection(std::make_shared<Socket>(-1), {});
  ::close(fds[1]);
  return NewConnection(std::make_shared<Socket>(fds[0]), {});
}

}  // namespace peer
