#include "internal/tracker/tiers.hpp"

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/tracker/test_server.hpp"

namespace tracker {
namespace {

using testing::AnnounceRequest;
using testing::CompactPeer;
using testing::Filled20;
using testing::HTTPResponse;
using testing::SilentTracker;
using testing::TestHTTPServer;

TrackerClient client(std::chrono::milliseconds udpDeadline) {
  return TrackerClient(HTTPClient{}, Filled20("-ZX0001-", 3), 6881,
                       UDPOptions{.FirstTry = udpDeadline / 3, .LaterTries = udpDeadline / 3, .Deadline = udpDeadline});
}

// In order until one answers with peers; every other outcome is a failure
// with its reason, heard as it happens; nothing after the answer is asked.
TEST(AnnounceInOrder, FirstTrackerWithPeersWins) {
  TestHTTPServer server([](const std::string& target) {
    if (target.starts_with("/none")) return HTTPResponse(200, "d8:intervali60e5:peers0:e");
    if (target.starts_with("/reason")) return HTTPResponse(200, "d14:failure reason12:not \x1b[2Jheree");
    if (target.starts_with("/good")) return HTTPResponse(200, "d8:intervali60e5:peers6:" + CompactPeer(10, 0, 0, 1, 6881) + "e");
    return HTTPResponse(404, "");
  });
  SilentTracker silent(SOCK_DGRAM);
  const std::vector<std::string> urls = {silent.URL(),           server.URL("/gone"),   "wss://x/announce",
                                         server.URL("/none"),    server.URL("/reason"), server.URL("/good"),
                                         server.URL("/unasked")};
  std::vector<std::string> heard;
  const auto got = AnnounceInOrder(client(std::chrono::milliseconds(300)), urls, AnnounceRequest(),
                                   std::chrono::seconds(30), [&](const TrackerFailure& f) { heard.push_back(f.URL); });
  ASSERT_TRUE(got.Response) << got.Failures.back().Reason;
  ASSERT_EQ(got.Response->Peers.size(), 1u);
  EXPECT_EQ(got.Response->Peers[0].String(), "10.0.0.1:6881");
  struct Want {
    std::string url, reason;
    bool failed;
  };
  const std::vector<Want> want = {
      {silent.URL(), "udp tracker did not answer within 300ms", true},
      {server.URL("/gone"), "tracker returned status 404", true},
      {"wss://x/announce", "unsupported tracker scheme: wss", true},
      {server.URL("/none"), "no peers", false},
      {server.URL("/reason"), "not \\x1b[2Jhere", false},
  };
  ASSERT_EQ(got.Failures.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].url);
    EXPECT_EQ(got.Failures[i].URL, want[i].url);
    EXPECT_EQ(got.Failures[i].Reason, want[i].reason);
    EXPECT_EQ(got.Failures[i].Failed, want[i].failed);
    EXPECT_EQ(heard[i], want[i].url);
  }
  EXPECT_EQ(got.NotTried, 0u);
  EXPECT_EQ(server.Targets().size(), 4u);  // /unasked never
}

// A torrent listing many dead trackers: once the budget is spent the rest
// are not asked, so the run ends in bounded time.
TEST(AnnounceInOrder, StopsAskingOnceTheBudgetIsSpent) {
  std::deque<SilentTracker> silent;
  for (int i = 0; i < 6; ++i) silent.emplace_back(SOCK_DGRAM);
  std::vector<std::string> urls;
  for (const auto& s : silent) urls.push_back(s.URL());
  const auto began = std::chrono::steady_clock::now();
  const auto got = AnnounceInOrder(client(std::chrono::milliseconds(150)), urls, AnnounceRequest(),
                                   std::chrono::milliseconds(400));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(got.Response);
  // Asked at about 0, 150 and 300 ms; a slow machine may ask fewer.
  EXPECT_GE(got.Failures.size(), 1u);
  EXPECT_LE(got.Failures.size(), 3u);
  EXPECT_EQ(got.Failures.size() + got.NotTried, urls.size());
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace tracker
