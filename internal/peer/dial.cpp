#include "internal/peer/dial.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "internal/common/event_loop.hpp"
#include "internal/common/loop_clock.hpp"

namespace peer {

namespace {

// The loop's clock, which tests move.
using Clock = common::LoopClock;

// "host:port" or "[v6]:port" with a literal address and a port 1-65535.
common::Result<sockaddr_storage> parseAddress(const std::string& address, socklen_t& len) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find("]:");
    if (close == std::string::npos) return common::Errorf("invalid address {}", address);
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return common::Errorf("missing port in address {}", address);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // An IPv6 address needs brackets to be told apart from its port.
    if (host.find(':') != std::string::npos) {
      return common::Errorf("too many colons in address {}", address);
    }
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return common::Errorf("invalid port in address {}", address);
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return common::Errorf("invalid IP address in {}", address);
  }
  sockaddr_storage out{};
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  len = found->ai_addrlen;
  ::freeaddrinfo(found);
  return out;
}

// One dial's socket and what may cut its operations short: its deadline's
// timer, and a cancellation, which counts only while it connects.
struct Attempt {
  explicit Attempt(asio::io_context& loop) : socket(loop), timer(loop) {}
  asio::ip::tcp::socket socket;
  common::LoopTimer timer;
  bool connecting = true;
  bool timedOut = false;
  bool cancelled = false;
  // Moves on with every arm and disarm: a deadline that fired just before
  // its disarm cuts nothing short after it.
  int generation = 0;

  // Cancels what the socket is doing at `at`, unless disarmed first.
  void arm(Clock::time_point at, const std::shared_ptr<Attempt>& self) {
    timedOut = false;
    const int armed = ++generation;
    timer.expires_at(at);
    timer.async_wait([self, armed](const std::error_code& ec) {
      if (ec || self->generation != armed) return;
      self->timedOut = true;
      std::error_code ignored;
      self->socket.cancel(ignored);
    });
  }
  void disarm() {
    ++generation;
    timer.cancel();
  }

  common::Error error(const std::error_code& ec, std::size_t transferred) const {
    if (timedOut) return common::Error("i/o timeout", common::ErrorKind::Timeout);
    if (cancelled && connecting) return common::Error("operation cancelled");
    if (ec == asio::error::eof) {
      return transferred == 0 ? common::Error("EOF", common::ErrorKind::EndOfStream)
                              : common::Error("unexpected EOF", common::ErrorKind::UnexpectedEnd);
    }
    if (ec.category() == asio::system_category()) return common::Error::FromErrno(ec.value());
    return common::Error(ec.message());
  }
};

asio::awaitable<void> dialTask(std::string address, Clock::time_point deadline, std::stop_token cancel,
                               common::Bytes20 infoHash, common::Bytes20 peerID, DialDone done,
                               std::chrono::milliseconds handshakeTimeout, bool extensions) {
  const auto connectFailed = [&](const common::Error& cause) {
    done(common::Error::Wrap(fmt::format("failed to connect to peer {}", address), cause));
  };
  const auto handshakeFailed = [&](const common::Error& cause) {
    done(common::Error::Wrap(fmt::format("handshake failed with peer {}", address), cause));
  };
  socklen_t len = 0;
  auto addr = parseAddress(address, len);
  if (!addr) co_return connectFailed(addr.error());
  if (cancel.stop_requested()) co_return connectFailed(common::Error("operation cancelled"));
  if (Clock::now() >= deadline) co_return connectFailed(common::Error("i/o timeout", common::ErrorKind::Timeout));

  asio::io_context& loop = common::NetworkLoop();
  auto at = std::make_shared<Attempt>(loop);
  asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &*addr, len);
  endpoint.resize(len);
  std::error_code ec;
  at->socket.open(endpoint.protocol(), ec);
  if (ec) co_return connectFailed(at->error(ec, 0));
  {
    // Runs on whatever task asks for the stop: it only hands the cancel to
    // the loop, where it counts while the connect is under way.
    std::stop_callback onCancel(cancel, [at, &loop] {
      asio::post(loop, [at] {
        if (!at->connecting) return;
        at->cancelled = true;
        std::error_code ignored;
        at->socket.cancel(ignored);
      });
    });
    at->arm(deadline, at);
    co_await at->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    at->disarm();
    if (!ec && at->cancelled) ec = asio::error::operation_aborted;
    if (ec) co_return connectFailed(at->error(ec, 0));
    at->connecting = false;
  }
  // Requests are small frames that should leave at once.
  at->socket.set_option(asio::ip::tcp::no_delay(true), ec);

  at->arm(Clock::now() + handshakeTimeout, at);
  const auto sent = Clock::now();
  const std::vector<uint8_t> ours = NewHandshake(infoHash, peerID, extensions).Serialize();
  std::size_t n = co_await asio::async_write(at->socket, asio::buffer(ours),
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    at->disarm();
    co_return handshakeFailed(common::Error::Wrap("failed to send handshake", at->error(ec, n)));
  }
  std::array<uint8_t, kHandshakeLength> buf{};
  n = co_await asio::async_read(at->socket, asio::buffer(buf.data(), 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    at->disarm();
    co_return handshakeFailed(PstrlenReadFailed(at->error(ec, n)));
  }
  // A wrong length is told at once, before the rest is waited for.
  if (buf[0] != kProtocolName.size()) {
    at->disarm();
    co_return handshakeFailed(common::Errorf("invalid protocol string length: {}", buf[0]));
  }
  n = co_await asio::async_read(at->socket, asio::buffer(buf.data() + 1, kHandshakeLength - 1),
                                asio::redirect_error(asio::use_awaitable, ec));
  at->disarm();
  if (ec) co_return handshakeFailed(common::Error::Wrap("failed to read handshake", at->error(ec, n)));
  const auto roundTrip = Clock::now() - sent;
  auto theirs = DeserializeHandshake(buf);
  if (!theirs) co_return handshakeFailed(common::Error::Wrap("failed to parse handshake", theirs.error()));
  if (theirs->InfoHash != infoHash) co_return handshakeFailed(common::Error("info hash mismatch"));
  done(Dialed{std::move(at->socket), theirs->PeerID, roundTrip, theirs->Bits});
}

}  // namespace

void DialPeer(const std::string& address, std::chrono::steady_clock::time_point deadline, std::stop_token cancel,
              const common::Bytes20& infoHash, const common::Bytes20& peerID, DialDone done,
              std::chrono::milliseconds handshakeTimeout, bool extensions) {
  asio::co_spawn(common::NetworkLoop(),
                 dialTask(address, Clock::FromSteady(deadline), std::move(cancel), infoHash, peerID, std::move(done),
                          handshakeTimeout, extensions),
                 common::RethrowFailure);
}

}  // namespace peer
