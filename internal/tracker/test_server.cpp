#include "internal/tracker/test_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tracker::testing {
namespace {

// A socket of `type` on a free loopback port, listening if it is a stream;
// its port goes to *port. A test cannot go on without it: aborts, naming `who`.
int boundLoopback(int type, uint16_t* port, const char* who) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror(who);
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

TestHTTPServer::TestHTTPServer(Handler handler) : handler_(std::move(handler)) {
  uint16_t port = 0;
  listenFd_ = boundLoopback(SOCK_STREAM, &port, "test server");
  port_ = port;
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    std::perror("test server");
    std::abort();
  }
  thread_ = std::thread([this] { serve(); });
}

TestHTTPServer::~TestHTTPServer() {
  const char stop = 's';
  (void)!::write(wakeFds_[1], &stop, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string TestHTTPServer::URL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> TestHTTPServer::Targets() {
  std::lock_guard lock(mu_);
  return targets_;
}

void TestHTTPServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void TestHTTPServer::handle(int fd) {
  // Bounded waits, so a silent client cannot stall the server.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  // "GET <target> HTTP/1.1"
  const size_t sp1 = request.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return;
  const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  const std::string response = handler_(target);
  size_t sent = 0;
  while (sent < response.size()) {
    const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client hung up
    sent += static_cast<size_t>(n);
  }
}

std::string HTTPResponse(int status, std::string_view body, std::string_view extraHeaders) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                     body.size(), extraHeaders, body);
}

std::string CompactPeer(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  const char bytes[6] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                         static_cast<char>(d), static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  return std::string(bytes, 6);
}

SilentTracker::SilentTracker(int type) : type_(type) { fd_ = boundLoopback(type, &port_, "silent tracker"); }

SilentTracker::~SilentTracker() { ::close(fd_); }

std::string SilentTracker::URL() const {
  return fmt::format("{}://127.0.0.1:{}/announce", type_ == SOCK_STREAM ? "http" : "udp", port_);
}

}  // namespace tracker::testing
