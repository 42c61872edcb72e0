#pragma once
// Loopback sockets and a scriptable remote end for the tests of this folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <future>
#include <stop_token>

#include "internal/peer/dial.hpp"
#include "internal/peer/testing.hpp"

namespace peer::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes U32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// A whole frame: length, id, payload.
inline Bytes Frame(uint8_t id, const Bytes& payload = {}) {
  return Cat({U32(static_cast<uint32_t>(payload.size() + 1)), {id}, payload});
}

inline Bytes PieceFrame(uint32_t index, uint32_t begin, std::size_t len, uint8_t fill = 0xab) {
  return Frame(7, Cat({U32(index), U32(begin), Bytes(len, fill)}));
}

inline common::Bytes20 Fill(uint8_t b) {
  common::Bytes20 out;
  out.fill(b);
  return out;
}

// A handshake as a remote sends it.
inline Bytes HandshakeBytes(const common::Bytes20& infoHash, const common::Bytes20& peerID,
                            std::string_view pstr = kProtocolName, uint8_t reserved = 0) {
  Bytes out(1 + pstr.size() + 48, reserved);
  out[0] = static_cast<uint8_t>(pstr.size());
  std::copy(pstr.begin(), pstr.end(), out.begin() + 1);
  std::copy(infoHash.begin(), infoHash.end(), out.end() - 40);
  std::copy(peerID.begin(), peerID.end(), out.end() - 20);
  return out;
}

// The torrent, our id and the remote's, for the handshake tests.
inline const common::Bytes20 kInfoHash = Fill(0x11);
inline const common::Bytes20 kOurID = Fill(0x22);
inline const common::Bytes20 kTheirID = Fill(0x33);

// A listening IPv4 or IPv6 loopback socket on a free port.
class Listener {
 public:
  explicit Listener(bool v6 = false, int backlog = 16) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, backlog) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    address_ = v6 ? "[::1]:" + std::to_string(port_) : "127.0.0.1:" + std::to_string(port_);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  const std::string& address() const { return address_; }
  // Waits up to `timeout` for a connection; -1 when none came.
  int Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::string address_;
};

// The remote end of a loopback connection, driven by the test.
class Remote {
 public:
  explicit Remote(int fd) : fd_(fd) {}
  ~Remote() { Close(); }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Exactly n bytes, or nullopt on end of stream or time-out.
  std::optional<Bytes> Read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Bytes out(n);
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  // One frame (length prefix included), or nullopt.
  std::optional<Bytes> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto head = Read(4, timeout);
    if (!head) return std::nullopt;
    const uint32_t n = (uint32_t((*head)[0]) << 24) | (uint32_t((*head)[1]) << 16) |
                       (uint32_t((*head)[2]) << 8) | (*head)[3];
    auto body = Read(n, timeout);
    if (!body) return std::nullopt;
    return Cat({*head, *body});
  }
  // True when the other side closed (end of stream) within the time-out.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0) return true;
      if (r < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_;
};

// A connected pair over IPv4 loopback: our Socket and the remote end.
inline std::pair<std::shared_ptr<Socket>, std::unique_ptr<Remote>> ConnectedPair(
    int localSendBuffer = 0, int remoteReceiveBuffer = 0) {
  Listener l;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (localSendBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &localSendBuffer, sizeof localSendBuffer);
  }
  if (remoteReceiveBuffer > 0) {
    ::setsockopt(l.fd(), SOL_SOCKET, SO_RCVBUF, &remoteReceiveBuffer, sizeof remoteReceiveBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::getsockname(l.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return {std::make_shared<Socket>(fd), std::make_unique<Remote>(l.Accept())};
}

// DialPeer, waited for.
inline common::Result<Dialed> DialAndWait(const std::string& address, std::chrono::steady_clock::time_point deadline,
                                          std::stop_token cancel, const common::Bytes20& infoHash,
                                          const common::Bytes20& peerID,
                                          std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout) {
  std::promise<common::Result<Dialed>> result;
  auto got = result.get_future();
  DialPeer(address, deadline, std::move(cancel), infoHash, peerID,
           [&result](common::Result<Dialed> r) { result.set_value(std::move(r)); }, handshakeTimeout);
  return got.get();
}

}  // namespace peer::testing
