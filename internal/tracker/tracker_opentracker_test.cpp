// Announces to a real tracker (Debian's opentracker) on a loopback port.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/console.hpp"
#include "internal/tracker/client.hpp"
#include "internal/tracker/swarm_announce.hpp"
#include "internal/tracker/test_server.hpp"

namespace tracker {
namespace {

constexpr const char* kOpentracker = "/usr/bin/opentracker";

// A port that is free for both TCP and UDP right now (the tracker binds both).
int freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(tcp);
      continue;
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool udpFree = ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(udp);
    ::close(tcp);
    if (udpFree) return ntohs(addr.sin_port);
  }
  return -1;
}

bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs opentracker for one torrent and kills it when the test ends, however it ends.
class Opentracker {
 public:
  Opentracker(const common::Bytes20& allowed) {
    char dirTemplate[] = "/tmp/opentracker-test-XXXXXX";
    dir_ = ::mkdtemp(dirTemplate);
    // The tracker drops to an unprivileged user before it reads the whitelist.
    ::chmod(dir_.c_str(), 0755);
    std::ofstream(dir_ + "/whitelist") << common::HexString(allowed) << "\n";
    port_ = freePort();
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int log = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      // It reads the whitelist relative to its working directory, and chroots there.
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      ::execl(kOpentracker, kOpentracker, "-i", "127.0.0.1", "-p", port.c_str(), "-P", port.c_str(), "-d",
              dir_.c_str(), "-w", "whitelist", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepting(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Opentracker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ready() const { return pid_ > 0 && accepting(port_); }
  // The tracker serves UDP on the same port number as HTTP.
  std::string AnnounceURL(std::string_view scheme) const {
    return fmt::format("{}://127.0.0.1:{}/announce", scheme, port_);
  }

 private:
  std::string dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// A "started" announce of peer `who` on `port`, 1000 bytes left.
TrackerRequest started(const common::Bytes20& infoHash, char who, int64_t port, int64_t numWant) {
  TrackerRequest r;
  r.InfoHash = infoHash;
  r.PeerID = tracker::testing::Filled20("-QW0100-", static_cast<uint8_t>(who));
  r.Port = port;
  r.Left = 1000;
  r.Compact = true;
  r.Event = "started";
  r.NumWant = numWant;
  return r;
}

// The tracker loads its whitelist after it starts listening, and refuses
// every torrent until then: the announce is sent again until it is served,
// for up to 10 s. Gives the last answer.
common::Result<TrackerResponse> announceOnceListed(const TrackerClient& client, const std::string& url,
                                                   const TrackerRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    TrackerRequest r = request;
    auto got = client.Announce(url, r);
    if ((got && got->FailureReason.empty()) || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(Opentracker, SecondPeerSeesTheFirst) {
  if (::access(kOpentracker, X_OK) != 0) GTEST_SKIP() << kOpentracker << " is not installed";
  for (const char* scheme : {"http", "udp"}) {
    SCOPED_TRACE(scheme);
    const common::Bytes20 infoHash = tracker::testing::Filled20("", 0x5A);
    Opentracker server(infoHash);
    ASSERT_TRUE(server.Ready()) << "opentracker did not start";

    const TrackerClient client = NewTrackerClient(6881);
    auto announce = [&](char who, int64_t port, const common::Bytes20& hash) {
      TrackerRequest r = started(hash, who, port, 10);
      return client.Announce(server.AnnounceURL(scheme), r);
    };

    auto first = announceOnceListed(client, server.AnnounceURL(scheme), started(infoHash, 'a', 40001, 10));
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_TRUE(first->FailureReason.empty()) << first->FailureReason;
    EXPECT_GT(first->Interval, 0);

    auto second = announce('b', 40002, infoHash);
    ASSERT_TRUE(second) << second.error().Message();
    bool seesFirst = false;
    for (const auto& peer : second->Peers) seesFirst = seesFirst || peer.String() == "127.0.0.1:40001";
    EXPECT_TRUE(seesFirst) << "the first peer is missing from the second announce's list";
    EXPECT_GE(second->Incomplete, 1);

    // A torrent the tracker does not serve: a failure reason and no peers.
    auto refused = announce('c', 40003, tracker::testing::Filled20("", 0x11));
    ASSERT_TRUE(refused) << refused.error().Message();
    EXPECT_FALSE(refused->FailureReason.empty());
    EXPECT_TRUE(refused->Peers.empty());
  }
}

// The whole-swarm round against the real tracker: a silent tracker ahead
// of it is passed by, and a "stopped" announce takes our peer out of the
// swarm the tracker tells others of.
TEST(Opentracker, SwarmRoundAndStopped) {
  if (::access(kOpentracker, X_OK) != 0) GTEST_SKIP() << kOpentracker << " is not installed";
  const common::Bytes20 infoHash = tracker::testing::Filled20("", 0x5B);
  Opentracker server(infoHash);
  ASSERT_TRUE(server.Ready()) << "opentracker did not start";
  const tracker::testing::SilentTracker silent(SOCK_DGRAM);

  const TrackerClient client = NewTrackerClient(6881);
  auto request = [&](char who, int64_t port) { return started(infoHash, who, port, 80); };
  (void)announceOnceListed(client, server.AnnounceURL("http"), request('a', 40001));

  SwarmAnnouncer announcer({{silent.URL()}, {server.AnnounceURL("udp")}}, {.Stagger = std::chrono::milliseconds(300)});
  const auto began = std::chrono::steady_clock::now();
  const auto seen = announcer.Announce(client, request('b', 40002));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
  ASSERT_TRUE(seen.Response);
  EXPECT_EQ(seen.URL, server.AnnounceURL("udp"));
  EXPECT_GT(seen.Interval, 0);
  bool seesFirst = false;
  for (const auto& peer : seen.Response->Peers) seesFirst = seesFirst || peer.String() == "127.0.0.1:40001";
  EXPECT_TRUE(seesFirst);

  for (const char* scheme : {"http", "udp"}) {
    SCOPED_TRACE(scheme);
    AnnounceStopped(client, server.AnnounceURL(scheme), request('a', 40001));
    TrackerRequest third = request('c', 40003);
    auto after = client.Announce(server.AnnounceURL(scheme), third);
    ASSERT_TRUE(after) << after.error().Message();
    for (const auto& peer : after->Peers) EXPECT_NE(peer.String(), "127.0.0.1:40001");
    TrackerRequest back = request('a', 40001);  // in again for the next scheme
    (void)client.Announce(server.AnnounceURL(scheme), back);
  }
}

}  // namespace
}  // namespace tracker
