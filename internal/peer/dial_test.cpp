#include "internal/peer/dial.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <asio/post.hpp>

#include "internal/common/loop_clock_testing.hpp"
#include "internal/peer/test_util.hpp"

namespace peer {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using common::LoopClock;

// A dial whose time-outs the test reaches by moving the loop's clock a step
// every few milliseconds, once ready() says the dial has got as far as the
// wait under test. Returns its result and the loop's time it took.
std::pair<common::Result<Dialed>, LoopClock::duration> DialMovingTheClock(
    const std::string& address, std::chrono::steady_clock::duration deadlineIn, LoopClock::duration step,
    const std::function<bool()>& ready = [] { return true; }) {
  std::promise<common::Result<Dialed>> result;
  auto got = result.get_future();
  const auto start = LoopClock::now();
  DialPeer(address, std::chrono::steady_clock::now() + deadlineIn, {}, kInfoHash, kOurID,
           [&result](common::Result<Dialed> r) { result.set_value(std::move(r)); });
  const auto realDeadline = std::chrono::steady_clock::now() + 10s;
  while (!ready() && std::chrono::steady_clock::now() < realDeadline) std::this_thread::sleep_for(1ms);
  while (got.wait_for(5ms) != std::future_status::ready) common::testing::AdvanceLoopClock(step);
  return {got.get(), LoopClock::now() - start};
}

// Plays the remote side of one handshake on the listener's next connection.
// Gives our handshake as it came, once the answer went out and we closed our
// end; nullopt when a step failed.
std::future<std::optional<Bytes>> ServeHandshake(Listener& l, Bytes answer) {
  return std::async(std::launch::async, [&l, answer]() -> std::optional<Bytes> {
    Remote r(l.Accept());
    if (r.fd() < 0) return std::nullopt;
    auto ours = r.Read(68);
    if (!ours || !r.Send(answer) || !r.WaitClosed(5s)) return std::nullopt;
    return ours;
  });
}

// A dialled socket belongs to the loop: closed there, and waited for.
void CloseOnItsLoop(asio::ip::tcp::socket& socket) {
  std::promise<void> closed;
  asio::post(socket.get_executor(), [&] {
    socket.close();
    closed.set_value();
  });
  closed.get_future().wait();
}

// With extensions our handshake offers them, and the bits the remote set
// come with the socket either way.
TEST(DialPeerTest, ReservedBitsBothWays) {
  for (bool extensions : {false, true}) {
    SCOPED_TRACE(extensions);
    Listener l;
    ASSERT_TRUE(l.ok());
    Bytes answer = HandshakeBytes(kInfoHash, kTheirID);
    answer[20 + 5] = 0x10;
    answer[20 + 7] = 0x05;
    auto served = ServeHandshake(l, answer);
    std::promise<common::Result<Dialed>> result;
    DialPeer(l.address(), std::chrono::steady_clock::now() + 5s, {}, kInfoHash, kOurID,
             [&result](common::Result<Dialed> r) { result.set_value(std::move(r)); }, kHandshakeTimeout, extensions);
    auto p = result.get_future().get();
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->RemoteBits, (Reserved{0, 0, 0, 0, 0, 0x10, 0, 0x05}));
    CloseOnItsLoop(p->Socket);
    const auto ours = served.get();
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, NewHandshake(kInfoHash, kOurID, extensions).Serialize());
  }
}

TEST(DialPeerTest, Success) {
  for (bool v6 : {false, true}) {
    Listener l(v6);
    if (!l.ok()) {
      ASSERT_TRUE(v6) << "no IPv4 loopback";
      GTEST_SKIP() << "no IPv6 loopback";
    }
    auto served = ServeHandshake(l, HandshakeBytes(kInfoHash, kTheirID));
    auto p = testing::DialAndWait(l.address(), std::chrono::steady_clock::now() + 5s, {}, kInfoHash, kOurID);
    ASSERT_TRUE(p) << l.address() << ": " << p.error().Message();
    EXPECT_EQ(p->ID, kTheirID);
    EXPECT_TRUE(p->Socket.is_open());
    EXPECT_GT(p->HandshakeRoundTrip.count(), 0);
    CloseOnItsLoop(p->Socket);
    EXPECT_TRUE(served.get());
  }
}

TEST(DialPeerTest, FailedHandshakeClosesTheSocket) {
  Listener l;
  auto served = ServeHandshake(l, HandshakeBytes(Fill(0x99), kTheirID));
  auto p = testing::DialAndWait(l.address(), std::chrono::steady_clock::now() + 5s, {}, kInfoHash, kOurID);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "handshake failed with peer " + l.address() + ": info hash mismatch");
  ASSERT_NE(p.error().Cause(), nullptr);
  EXPECT_EQ(p.error().Cause()->Message(), "info hash mismatch");
  EXPECT_TRUE(served.get()) << "the remote never saw the socket close";
}

// A remote that hangs up once it has our handshake (one that insists on an
// encrypted stream does) is told in plain words, not as a bare EOF.
TEST(DialPeerTest, RemoteHangsUpBeforeAnswering) {
  Listener l;
  auto hangsUp = std::async(std::launch::async, [&l] {
    Remote r(l.Accept());
    return r.Read(68).has_value();
  });
  auto p = testing::DialAndWait(l.address(), std::chrono::steady_clock::now() + 5s, {}, kInfoHash, kOurID);
  ASSERT_TRUE(hangsUp.get());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "handshake failed with peer " + l.address() +
                                     ": failed to read pstrlen: the peer closed the connection before answering "
                                     "the handshake (EOF)");
  EXPECT_TRUE(p.error().Is(common::ErrorKind::EndOfStream));
}

TEST(DialPeerTest, HandshakeTimeoutIsItsOwn) {
  Listener l;
  // The remote takes our handshake but never answers. The connect's
  // deadline, shorter than the handshake's time-out, passes on the way.
  std::unique_ptr<Remote> remote;
  const auto handshakeSent = [&] {
    remote = std::make_unique<Remote>(l.Accept());
    return remote->Read(68).has_value();
  };
  auto [p, took] = DialMovingTheClock(l.address(), 1s, 500ms, handshakeSent);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            "handshake failed with peer " + l.address() + ": failed to read pstrlen: i/o timeout");
  EXPECT_TRUE(p.error().Is(common::ErrorKind::Timeout));
  EXPECT_GE(took, kHandshakeTimeout);
}

TEST(DialPeerTest, BadAddressesAndRefusal) {
  std::string refused;
  {
    Listener gone;
    refused = gone.address();
  }
  struct Case {
    std::string address;
    std::string cause;
  } cases[] = {
      {"127.0.0.1", "missing port in address 127.0.0.1"},
      {"::1:6881", "too many colons in address ::1:6881"},
      {"[::1]6881", "invalid address [::1]6881"},
      {"127.0.0.1:0", "invalid port in address 127.0.0.1:0"},
      {"127.0.0.1:65536", "invalid port in address 127.0.0.1:65536"},
      {"127.0.0.1:68x1", "invalid port in address 127.0.0.1:68x1"},
      {"127.0.0.1:", "invalid port in address 127.0.0.1:"},
      {"example.invalid:80", "invalid IP address in example.invalid:80"},
      {":80", "invalid IP address in :80"},
      {refused, "Connection refused"},
  };
  for (const auto& c : cases) {
    auto p = testing::DialAndWait(c.address, std::chrono::steady_clock::now() + 5s, {}, kInfoHash, kOurID);
    ASSERT_FALSE(p) << c.address;
    EXPECT_EQ(p.error().Message(), "failed to connect to peer " + c.address + ": " + c.cause);
  }
}

// A listener whose backlog is full drops new connection attempts, so the
// dial hangs until its deadline or its cancellation.
TEST(DialPeerTest, DialEndsAtDeadlineOrCancellation) {
  Listener l(false, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(l.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  auto [p, took] = DialMovingTheClock(l.address(), 10s, 500ms);
  ASSERT_FALSE(p);
  if (p.error().Message().find("handshake") != std::string::npos) {
    for (int fd : fillers) ::close(fd);
    GTEST_SKIP() << "the backlog did not hold back the dial: " << p.error().Message();
  }
  EXPECT_EQ(p.error().Message(), "failed to connect to peer " + l.address() + ": i/o timeout");
  EXPECT_GE(took, 10s);

  std::stop_source cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  p = testing::DialAndWait(l.address(), start + 10s, cancel.get_token(), kInfoHash, kOurID);
  canceller.join();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "failed to connect to peer " + l.address() + ": operation cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace peer
