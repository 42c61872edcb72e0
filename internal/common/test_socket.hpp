#pragma once

// For tests: sockets on loopback ports the kernel picks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace common::testing {

struct LoopbackSocket {
  int fd = -1;        // -1 when the socket or its bind failed
  uint16_t port = 0;  // the port it holds
};

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to a free port of
// 127.0.0.1; a stream socket listens when `backlog` is not negative.
inline LoopbackSocket BindLoopback(int type, int backlog = -1) {
  LoopbackSocket s;
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0)) {
    ::close(fd);
    return s;
  }
  s.fd = fd;
  s.port = ntohs(a.sin_port);
  return s;
}

// The address of a loopback port, for connect.
inline sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace common::testing
