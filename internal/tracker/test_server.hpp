#pragma once

// A tiny HTTP server on a loopback port for tests: one connection at a time,
// one request per connection, answered by a handler with raw response bytes.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/tracker/types.hpp"

namespace tracker::testing {

class TestHTTPServer {
 public:
  // Gets the request target ("/announce?..."), returns the whole response.
  using Handler = std::function<std::string(const std::string& target)>;

  explicit TestHTTPServer(Handler handler);
  ~TestHTTPServer();
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by the path.
  std::string URL(std::string_view path) const;
  // The targets of the requests served so far.
  std::vector<std::string> Targets();

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // a write to [1] ends serve()
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> targets_;  // guarded by mu_
  std::thread thread_;
};

// A loopback port that takes what is sent and never answers: a UDP socket
// that reads nothing, or a TCP listener that never accepts (the kernel
// completes the handshake, so an HTTP request goes out and waits). A dead
// tracker that costs its whole time-out.
class SilentTracker {
 public:
  explicit SilentTracker(int type);  // SOCK_DGRAM or SOCK_STREAM
  ~SilentTracker();
  SilentTracker(const SilentTracker&) = delete;
  SilentTracker& operator=(const SilentTracker&) = delete;
  // "udp://..." or "http://..." with the path "/announce".
  std::string URL() const;

 private:
  int type_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A complete HTTP/1.1 response that closes the connection.
std::string HTTPResponse(int status, std::string_view body, std::string_view extraHeaders = "");

// A compact peer list entry: IPv4 a.b.c.d and port, 6 bytes.
std::string CompactPeer(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);

// 20 bytes: `prefix`, then `fill` to the end (ids and info hashes for tests).
inline common::Bytes20 Filled20(std::string_view prefix, uint8_t fill) {
  common::Bytes20 b;
  b.fill(fill);
  std::copy_n(prefix.begin(), std::min(prefix.size(), b.size()), b.begin());
  return b;
}

// A compact announce of 100 bytes left, for torrent "hash" and peer
// "-QW0100-" (filled with 1 and 2).
inline TrackerRequest AnnounceRequest() {
  TrackerRequest r;
  r.InfoHash = Filled20("hash", 1);
  r.PeerID = Filled20("-QW0100-", 2);
  r.Left = 100;
  r.Compact = true;
  return r;
}

}  // namespace tracker::testing
