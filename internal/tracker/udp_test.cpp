#include "internal/tracker/udp.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/mutex.hpp"
#include "internal/tracker/client.hpp"
#include "internal/tracker/test_server.hpp"

namespace tracker {
namespace {

using testing::CompactPeer;
using testing::Filled20;

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
uint32_t get32(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s.at(off + i));
  return v;
}
uint64_t get64(const std::string& s, size_t off) { return (uint64_t{get32(s, off)} << 32) | get32(s, off + 4); }

constexpr uint64_t kConnectionID = 0x1122334455667788;

std::string connectReply(uint32_t tid) { return be32(0) + be32(tid) + be64(kConnectionID); }
// Interval 900, 3 leechers, 5 seeders, then the peers.
std::string announceReply(uint32_t tid, const std::string& peers) {
  return be32(1) + be32(tid) + be32(900) + be32(3) + be32(5) + peers;
}
std::string errorReply(uint32_t tid, const std::string& text) { return be32(3) + be32(tid) + text; }

// A request as the tracker got it.
struct Received {
  std::string bytes;
  uint32_t action = 0;
  uint32_t tid = 0;
};

// A udp tracker on a loopback port that answers each datagram with what a
// script returns; nth counts the requests of that action so far (0 = first).
class TestUDPServer {
 public:
  using Script = std::function<std::vector<std::string>(const Received& r, int nth)>;

  explicit TestUDPServer(Script script, int family = AF_INET) : script_(std::move(script)) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    host_ = family == AF_INET6 ? "[::1]" : "127.0.0.1";
    thread_ = std::thread([this] { serve(); });
  }
  ~TestUDPServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  TestUDPServer(const TestUDPServer&) = delete;
  TestUDPServer& operator=(const TestUDPServer&) = delete;

  std::string URL() const { return fmt::format("udp://{}:{}/announce", host_, port_); }
  std::vector<Received> Requests() {
    common::MutexLock lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    std::vector<char> buf(70000);
    std::map<uint32_t, int> seen;  // requests per action
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 16) continue;
      Received r{std::string(buf.data(), static_cast<size_t>(n)), 0, 0};
      r.action = get32(r.bytes, 8);
      r.tid = get32(r.bytes, 12);
      {
        common::MutexLock lock(mu_);
        requests_.push_back(r);
      }
      for (const auto& reply : script_(r, seen[r.action]++)) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::string host_;
  std::atomic<bool> stop_{false};
  common::Mutex mu_;
  std::vector<Received> requests_ GUARDED_BY(mu_);
  std::thread thread_;
};

// Short waits so that the time-out cases run in well under a second.
UDPOptions quickOptions() {
  return {std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(600)};
}

TrackerRequest sampleRequest() {
  TrackerRequest r;
  r.InfoHash = Filled20("", 0x5A);
  r.PeerID = Filled20("-QW0100-", 0xAB);
  r.Port = 6881;
  r.Left = 12345;
  r.Event = "started";
  r.NumWant = 10;
  return r;
}

// A loopback port with nothing bound to it: sends there draw port unreachable.
int closedUDPPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A script that answers every connect and announce the same way.
TestUDPServer::Script answering(std::function<std::vector<std::string>(uint32_t tid)> onConnect,
                                std::function<std::vector<std::string>(uint32_t tid)> onAnnounce) {
  return [=](const Received& r, int) { return r.action == 0 ? onConnect(r.tid) : onAnnounce(r.tid); };
}
std::vector<std::string> connectOK(uint32_t tid) { return {connectReply(tid)}; }

struct HostileCase {
  std::string name;
  TestUDPServer::Script script;  // empty: no server at all
  std::string wantError;         // empty: success
  std::string wantFailure;       // a success with this failure reason and no peers
  std::vector<std::string> wantPeers;
};

TEST(UDPAnnounce, HostileResponses) {
  const std::string twoPeers = CompactPeer(10, 0, 0, 1, 6881) + CompactPeer(192, 168, 1, 2, 51413);
  const std::vector<std::string> twoPeersText = {"10.0.0.1:6881", "192.168.1.2:51413"};
  // The most peers one datagram can carry over IPv4 loopback (65507 bytes).
  std::string manyPeers;
  std::vector<std::string> manyPeersText;
  for (int i = 0; i < 10914; ++i) {
    manyPeers += CompactPeer(10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1, static_cast<uint16_t>(i));
    manyPeersText.push_back(fmt::format("10.{}.{}.1:{}", (i >> 8) & 0xFF, i & 0xFF, i));
  }
  const std::string timedOut = "udp tracker did not answer within 600ms";
  const std::string malformed = "udp tracker sent a malformed response: ";

  const std::vector<HostileCase> cases = {
      {"plain answers", answering(connectOK, [&](uint32_t t) { return std::vector{announceReply(t, twoPeers)}; }), "",
       "", twoPeersText},
      {"another transaction's answer first, then ours",
       answering(
           [](uint32_t t) {
             return std::vector{connectReply(t + 1), connectReply(t)};
           },
           [&](uint32_t t) {
             return std::vector{announceReply(~t, ""), announceReply(t, twoPeers)};
           }),
       "", "", twoPeersText},
      {"only other transactions' answers",
       answering([](uint32_t t) { return std::vector{connectReply(t ^ 0x80000000)}; }, connectOK),
       timedOut,
       "",
       {}},
      {"announce answered with the connect action",
       answering(connectOK, connectOK),
       malformed + "announce response has action 0, want 1",
       "",
       {}},
      {"connect answered with an unknown action",
       answering([](uint32_t t) { return std::vector{be32(7) + be32(t) + be64(1)}; }, connectOK),
       malformed + "connect response has action 7, want 0",
       "",
       {}},
      {"short connect response",
       answering([](uint32_t t) { return std::vector{connectReply(t).substr(0, 12)}; }, connectOK),
       malformed + "connect response is 12 bytes, want at least 16",
       "",
       {}},
      {"too short for a transaction id",
       answering([](uint32_t) { return std::vector<std::string>{"abc"}; }, connectOK),
       malformed + "connect response is 3 bytes, too short for an action and id",
       "",
       {}},
      {"announce answered with action and id alone",
       answering(connectOK, [](uint32_t t) { return std::vector{announceReply(t, "").substr(0, 8)}; }),
       "",
       "tracker answered the announce with no data",
       {}},
      {"short announce response",
       answering(connectOK, [](uint32_t t) { return std::vector{announceReply(t, "").substr(0, 16)}; }),
       malformed + "announce response is 16 bytes, want at least 20",
       "",
       {}},
      {"peer list not a multiple of 6",
       answering(connectOK, [&](uint32_t t) { return std::vector{announceReply(t, twoPeers + "x")}; }),
       malformed + "peer list of 13 bytes is not a multiple of 6",
       "",
       {}},
      {"error instead of a connection id",
       answering([](uint32_t t) { return std::vector{errorReply(t, "go away")}; }, connectOK),
       "",
       "go away",
       {}},
      {"error instead of peers",
       answering(connectOK, [](uint32_t t) { return std::vector{errorReply(t, "unregistered torrent")}; }),
       "",
       "unregistered torrent",
       {}},
      {"error without a message",
       answering(connectOK, [](uint32_t t) { return std::vector{errorReply(t, "")}; }),
       "",
       "tracker reported an error without a message",
       {}},
      {"empty peer list",
       answering(connectOK, [](uint32_t t) { return std::vector{announceReply(t, "")}; }),
       "",
       "",
       {}},
      {"largest datagram", answering(connectOK, [&](uint32_t t) { return std::vector{announceReply(t, manyPeers)}; }),
       "", "", manyPeersText},
      {"silent tracker", [](const Received&, int) { return std::vector<std::string>{}; }, timedOut, "", {}},
      {"silent after connecting",
       answering(connectOK, [](uint32_t) { return std::vector<std::string>{}; }),
       timedOut,
       "",
       {}},
      {"nothing bound to the port", nullptr, "udp tracker request failed: connection refused", "", {}},
  };

  const TrackerClient client(HTTPClient{}, generatePeerID(), 6881, quickOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestUDPServer> server;
    std::string url = fmt::format("udp://127.0.0.1:{}/announce", closedUDPPort());
    if (c.script) {
      server = std::make_unique<TestUDPServer>(c.script);
      url = server->URL();
    }
    TrackerRequest request = sampleRequest();
    const auto start = std::chrono::steady_clock::now();
    auto resp = client.Announce(url, request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Nothing may outlast the deadline; a refused port must not wait at all.
    EXPECT_LT(elapsed, std::chrono::milliseconds(c.script ? 900 : 300));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(resp) << "peers: " << resp->Peers.size();
      EXPECT_EQ(resp.error().Message(), c.wantError);
      if (c.wantError == timedOut) {
        EXPECT_GE(elapsed, std::chrono::milliseconds(600));
      }
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->FailureReason, c.wantFailure);
    std::vector<std::string> peers;
    for (const auto& p : resp->Peers) peers.push_back(p.String());
    EXPECT_EQ(peers, c.wantPeers);
    if (c.wantFailure.empty()) {
      EXPECT_EQ(resp->Interval, 900);
      EXPECT_EQ(resp->Incomplete, 3);
      EXPECT_EQ(resp->Complete, 5);
    }
  }
}

TEST(UDPAnnounce, ResendsWithTheSameTransaction) {
  // The first connect and the first announce are lost; the second send of
  // each is answered with the first one's id, as a late answer would be.
  std::map<uint32_t, uint32_t> firstTID;
  TestUDPServer server([&](const Received& r, int nth) -> std::vector<std::string> {
    if (nth == 0) {
      firstTID[r.action] = r.tid;
      return {};
    }
    if (r.action == 0) return {connectReply(firstTID[0])};
    return {announceReply(firstTID[1], CompactPeer(1, 2, 3, 4, 5))};
  });
  const TrackerClient client(HTTPClient{}, generatePeerID(), 6881, quickOptions());
  TrackerRequest request = sampleRequest();
  auto resp = client.Announce(server.URL(), request);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(resp->Peers.size(), 1u);
  EXPECT_EQ(resp->Peers[0].String(), "1.2.3.4:5");
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].bytes, got[1].bytes);
  EXPECT_EQ(got[2].bytes, got[3].bytes);
  EXPECT_NE(got[0].tid, got[2].tid);  // each step its own transaction
}

TEST(UDPAnnounce, CompletesTheRequestAndSendsEveryField) {
  TestUDPServer server(answering(connectOK, [](uint32_t t) { return std::vector{announceReply(t, "")}; }));
  const TrackerClient client(HTTPClient{}, generatePeerID(), 7000, quickOptions());
  TrackerRequest request;
  request.InfoHash = Filled20("info-hash", 0xEE);
  request.Downloaded = 0x0102030405060708;
  request.Left = 42;
  request.Uploaded = 7;
  request.Event = "completed";
  // The scheme is matched in any case.
  std::string url = server.URL();
  url.replace(0, 3, "UdP");
  auto resp = client.Announce(url, request);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_TRUE(request.PeerID.has_value());
  EXPECT_EQ(request.Port, 7000);
  EXPECT_EQ(request.NumWant, 50);

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  const std::string& c = got[0].bytes;
  ASSERT_EQ(c.size(), 16u);
  EXPECT_EQ(get64(c, 0), 0x41727101980u);
  EXPECT_EQ(get32(c, 8), 0u);

  const std::string& a = got[1].bytes;
  ASSERT_EQ(a.size(), 98u);
  EXPECT_EQ(get64(a, 0), kConnectionID);
  EXPECT_EQ(get32(a, 8), 1u);
  EXPECT_EQ(a.substr(16, 20), std::string(request.InfoHash.begin(), request.InfoHash.end()));
  EXPECT_EQ(a.substr(36, 20), std::string(request.PeerID->begin(), request.PeerID->end()));
  EXPECT_EQ(a.substr(36, 8), "-ZX0001-");
  EXPECT_EQ(get64(a, 56), 0x0102030405060708u);  // downloaded
  EXPECT_EQ(get64(a, 64), 42u);                  // left
  EXPECT_EQ(get64(a, 72), 7u);                   // uploaded
  EXPECT_EQ(get32(a, 80), 1u);                   // completed
  EXPECT_EQ(get32(a, 84), 0u);                   // the sender's address
  EXPECT_EQ(a.substr(88, 4), a.substr(52, 4));   // key: the peer id's tail
  EXPECT_EQ(get32(a, 92), 50u);                  // numwant
  EXPECT_EQ(a.substr(96), "\x1b\x58");           // port 7000

  // Events and a negative NumWant, straight from the builder.
  TrackerRequest r = sampleRequest();
  const std::vector<std::pair<std::string, uint32_t>> events = {
      {"", 0}, {"completed", 1}, {"started", 2}, {"stopped", 3}};
  for (const auto& [event, code] : events) {
    r.Event = event;
    auto built = BuildUDPAnnounceRequest(1, 2, 3, r);
    ASSERT_TRUE(built) << event;
    EXPECT_EQ(get32(std::string(built->begin(), built->end()), 80), code) << event;
  }
  for (const auto& [numWant, sent] : std::vector<std::pair<int64_t, uint32_t>>{{200, 200u}, {-5, 0xFFFFFFFFu}}) {
    r.NumWant = numWant;
    auto built = BuildUDPAnnounceRequest(1, 2, 3, r);
    ASSERT_TRUE(built);
    EXPECT_EQ(get32(std::string(built->begin(), built->end()), 92), sent) << numWant;
  }
  r.Event = "paused";
  auto badEvent = BuildUDPAnnounceRequest(1, 2, 3, r);
  ASSERT_FALSE(badEvent);
  EXPECT_EQ(badEvent.error().Message(), "unsupported announce event: paused");
}

TEST(UDPAnnounce, IPv6PeersOverIPv6) {
  std::array<uint8_t, 16> v6{};
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::1", v6.data()), 1);
  const std::string peer = std::string(v6.begin(), v6.end()) + "\x1a\xe1";
  TestUDPServer server(answering(connectOK, [&](uint32_t t) { return std::vector{announceReply(t, peer + peer)}; }),
                       AF_INET6);
  const TrackerClient client(HTTPClient{}, generatePeerID(), 6881, quickOptions());
  TrackerRequest request = sampleRequest();
  auto resp = client.Announce(server.URL(), request);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(resp->Peers.size(), 2u);
  EXPECT_EQ(resp->Peers[1].String(), "[2001:db8::1]:6881");
}

TEST(UDPAnnounce, AddressesAndSchemes) {
  const TrackerClient client(HTTPClient{}, generatePeerID(), 6881, quickOptions());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"udp://127.0.0.1/announce", "invalid announce URL: udp tracker address has no port"},
      {"ftp://127.0.0.1:21/x", "unsupported tracker scheme: ftp"},
      {"WSS://tracker.test:443/", "unsupported tracker scheme: wss"},
  };
  for (const auto& [address, want] : cases) {
    TrackerRequest request = sampleRequest();
    auto resp = client.Announce(address, request);
    ASSERT_FALSE(resp) << address;
    EXPECT_EQ(resp.error().Message(), want);
  }
}

}  // namespace
}  // namespace tracker
