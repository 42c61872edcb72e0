#include "internal/tracker/swarm_announce.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/tracker/test_server.hpp"

namespace tracker {
namespace {

using std::chrono::milliseconds;
using testing::CompactPeer;
using testing::Filled20;
using testing::HTTPResponse;
using Silent = testing::SilentTracker;
using testing::TestHTTPServer;
using Clock = std::chrono::steady_clock;

TrackerRequest request() {
  TrackerRequest r = testing::AnnounceRequest();
  r.NumWant = 80;
  return r;
}

// Time-outs far longer than any test waits: whatever ends a silent
// tracker's announce early is the announcer cutting it off.
TrackerClient patientClient() {
  return TrackerClient(HTTPClient{}, Filled20("-ZX0001-", 3), 6881,
                       UDPOptions{.FirstTry = milliseconds(20000), .LaterTries = milliseconds(20000),
                                  .Deadline = milliseconds(20000)});
}

const std::string kPeers = "5:peers6:" + CompactPeer(10, 0, 0, 1, 6881);

// /good answers with peers and intervals, /v6 with IPv6 peers alone, /none
// with none, the rest with 404.
std::string trackerAnswer(const std::string& target) {
  if (target.starts_with("/good")) return HTTPResponse(200, "d8:intervali900e12:min intervali30e" + kPeers + "e");
  if (target.starts_with("/v6")) {
    const std::string v6 = std::string(15, '\0') + '\x01' + "\x1a\xe1";
    return HTTPResponse(200, "d8:intervali900e6:peers618:" + v6 + "e");
  }
  if (target.starts_with("/none")) return HTTPResponse(200, "d8:intervali900e5:peers0:e");
  return HTTPResponse(404, "");
}

// The paths asked, in order, without their queries.
std::vector<std::string> pathsAsked(TestHTTPServer& server) {
  std::vector<std::string> out;
  for (const auto& t : server.Targets()) out.push_back(t.substr(0, t.find('?')));
  return out;
}

// Either limit ends an exchange with a tracker that never answers, long
// before the client's own time-outs would.
TEST(AnnounceLimits, StopOrDeadlineEndsASilentExchange) {
  Silent udp(SOCK_DGRAM), http(SOCK_STREAM);
  const TrackerClient client = patientClient();
  struct Case {
    std::string url;
    std::string wantStopped, wantDeadline;  // message prefixes
  };
  const std::vector<Case> cases = {
      {udp.URL(), "udp tracker request cancelled", "udp tracker did not answer within 200ms"},
      {http.URL(), "tracker request cancelled", "tracker request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::stop_source stop;
    std::optional<common::Result<TrackerResponse>> stopped;
    const auto began = Clock::now();
    std::jthread asking([&] {
      TrackerRequest r = request();
      stopped = client.Announce(c.url, r, AnnounceLimits{.Stop = stop.get_token(), .Deadline = {}});
    });
    std::this_thread::sleep_for(milliseconds(100));
    stop.request_stop();
    asking.join();
    EXPECT_LT(Clock::now() - began, milliseconds(600));
    ASSERT_TRUE(stopped && !*stopped);
    EXPECT_EQ(stopped->error().Message(), c.wantStopped);

    TrackerRequest r = request();
    const auto deadline = Clock::now() + milliseconds(200);
    auto late = client.Announce(c.url, r, AnnounceLimits{.Stop = {}, .Deadline = deadline});
    EXPECT_GE(Clock::now(), deadline - milliseconds(5));
    EXPECT_LT(Clock::now(), deadline + milliseconds(500));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Message().starts_with(c.wantDeadline)) << late.error().Message();
  }
}

// A silent tracker ahead of a good one costs the stagger, not its time-out,
// and is cut off and joined once the good one answers.
TEST(SwarmAnnouncer, SilentTrackerDoesNotHoldUpTheNext) {
  TestHTTPServer server(trackerAnswer);
  Silent udp(SOCK_DGRAM), http(SOCK_STREAM);
  struct Case {
    std::string name;
    std::string silent;
    SwarmOptions options;
  };
  const std::vector<Case> cases = {
      {"udp", udp.URL(), {.Stagger = milliseconds(300)}},
      {"http", http.URL(), {.Stagger = milliseconds(300)}},
      {"http, the standard stagger", http.URL(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwarmAnnouncer announcer({{c.silent}, {server.URL("/good")}}, c.options);
    const auto began = Clock::now();
    const auto got = announcer.Announce(patientClient(), request());
    const auto took = Clock::now() - began;
    ASSERT_TRUE(got.Response);
    EXPECT_EQ(got.URL, server.URL("/good"));
    EXPECT_TRUE(got.Failures.empty());  // cut off, not failed
    // Asked only once the first has been silent for the stagger.
    EXPECT_GE(took, c.options.Stagger);
    EXPECT_LT(took, c.options.Stagger + milliseconds(600));
  }
  EXPECT_EQ(SwarmOptions{}.Stagger, milliseconds(3000));
}

// A tracker that fails frees its place at once, is reported as it fails,
// and the first answer with peers (IPv6 ones count) ends the round: the
// rest are never asked.
TEST(SwarmAnnouncer, FailuresAreHeardAndTheFirstPeersWin) {
  TestHTTPServer server(trackerAnswer);
  std::vector<std::string> heard;
  SwarmAnnouncer announcer({{server.URL("/gone")}, {"wss://x/announce"}, {server.URL("/none")},
                            {server.URL("/v6")}, {server.URL("/good")}},
                           {.Stagger = milliseconds(20000)});
  const auto began = Clock::now();
  const auto got = announcer.Announce(patientClient(), request(),
                                      [&](const TrackerFailure& f) { heard.push_back(f.URL + " " + f.Reason); });
  EXPECT_LT(Clock::now() - began, milliseconds(5000));
  ASSERT_TRUE(got.Response);
  EXPECT_EQ(got.URL, server.URL("/v6"));
  ASSERT_EQ(got.Response->Peers6.size(), 1u);
  EXPECT_EQ(got.Response->Peers6[0].String(), "[::1]:6881");
  const std::vector<std::string> want = {server.URL("/gone") + " tracker returned status 404",
                                         "wss://x/announce unsupported tracker scheme: wss",
                                         server.URL("/none") + " no peers"};
  EXPECT_EQ(heard, want);
  ASSERT_EQ(got.Failures.size(), 3u);
  EXPECT_TRUE(got.Failures[0].Failed);
  EXPECT_FALSE(got.Failures[2].Failed);
  EXPECT_EQ(got.NotTried, 1u);
  EXPECT_EQ(pathsAsked(server), (std::vector<std::string>{"/gone", "/none", "/v6"}));
  // The request's numwant went out as given.
  EXPECT_NE(server.Targets().back().find("&numwant=80&"), std::string::npos) << server.Targets().back();
}

// A tracker that answers moves to the front of its tier, and is asked
// first when the round is asked again.
TEST(SwarmAnnouncer, TheAnsweringTrackerComesFirst) {
  TestHTTPServer server(trackerAnswer);
  const std::string none = server.URL("/none"), good = server.URL("/good"), first = server.URL("/none-first");
  // A seed whose shuffle puts the tracker without peers ahead of the good one.
  std::optional<SwarmAnnouncer> announcer;
  for (std::uint64_t seed = 0; seed < 100 && !announcer; ++seed) {
    SwarmAnnouncer a({{first}, {none, good}}, {.Stagger = milliseconds(20000)}, seed);
    if (a.Tiers()[1][0] == none) announcer.emplace(std::move(a));
  }
  ASSERT_TRUE(announcer);

  const auto got = announcer->Announce(patientClient(), request());
  ASSERT_TRUE(got.Response);
  EXPECT_EQ(got.URL, good);
  EXPECT_EQ(got.Interval, 900);
  EXPECT_EQ(got.MinInterval, 30);
  EXPECT_EQ(got.Wait(), std::chrono::seconds(30));
  EXPECT_EQ(announcer->Tiers(), (std::vector<std::vector<std::string>>{{first}, {good, none}}));
  EXPECT_EQ(pathsAsked(server), (std::vector<std::string>{"/none-first", "/none", "/good"}));

  const auto again = announcer->Again(patientClient(), request());
  ASSERT_TRUE(again.Response);
  EXPECT_EQ(again.URL, good);
  EXPECT_TRUE(again.Failures.empty());
  EXPECT_EQ(server.Targets().size(), 4u);
  EXPECT_EQ(pathsAsked(server).back(), "/good");
}

TEST(SwarmAnnouncer, TiersKeepEachAddressOnceAndDropEmptyOnes) {
  SwarmAnnouncer announcer({{"a", "b", "a"}, {}, {"b", "c"}, {"a"}});
  auto tiers = announcer.Tiers();
  ASSERT_EQ(tiers.size(), 2u);
  std::sort(tiers[0].begin(), tiers[0].end());
  EXPECT_EQ(tiers, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));

  struct WaitCase {
    int64_t interval, minInterval, want;
  };
  // A number past 2^63 nanoseconds once wrapped the time of the next ask
  // into the past, and the trackers were asked again and again at once.
  constexpr int64_t kWraps = 9223372037;
  for (const auto& c : std::vector<WaitCase>{{0, 0, 60},
                                             {-5, -5, 60},
                                             {900, 0, 900},
                                             {900, 30, 30},
                                             {10, 1000000, 3600},
                                             {kWraps, 0, 3600},
                                             {0, kWraps, 3600},
                                             {INT64_MAX, INT64_MAX, 3600}}) {
    SwarmAnswer a;
    a.Interval = c.interval;
    a.MinInterval = c.minInterval;
    EXPECT_EQ(a.Wait(), std::chrono::seconds(c.want)) << c.interval << " " << c.minInterval;
  }
}

// Only a few are asked at once; when the budget runs out those are cut off
// and reported, and the rest are never asked.
TEST(SwarmAnnouncer, BudgetAndTrackersAtOnce) {
  std::deque<Silent> silent;
  for (int i = 0; i < 3; ++i) silent.emplace_back(SOCK_DGRAM);
  for (int i = 0; i < 3; ++i) silent.emplace_back(SOCK_STREAM);
  std::vector<std::vector<std::string>> tiers;
  for (const auto& s : silent) tiers.push_back({s.URL()});
  std::vector<std::string> heard;
  SwarmAnnouncer announcer(tiers, {.Stagger = milliseconds(50), .MaxAtOnce = 2, .Budget = milliseconds(500)});
  const auto began = Clock::now();
  const auto got = announcer.Announce(patientClient(), request(),
                                      [&](const TrackerFailure& f) { heard.push_back(f.URL); });
  EXPECT_LT(Clock::now() - began, milliseconds(1500));
  EXPECT_FALSE(got.Response);
  ASSERT_EQ(got.Failures.size(), 2u);
  for (const auto& f : got.Failures) EXPECT_TRUE(f.Failed) << f.Reason;
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(got.NotTried, 4u);
}

TEST(AnnounceStopped, SendsOneStoppedEventWithinItsBound) {
  TestHTTPServer server(trackerAnswer);
  AnnounceStopped(patientClient(), server.URL("/good"), request());
  ASSERT_EQ(server.Targets().size(), 1u);
  EXPECT_NE(server.Targets()[0].find("&event=stopped&"), std::string::npos) << server.Targets()[0];

  Silent udp(SOCK_DGRAM), http(SOCK_STREAM);
  for (const auto& url : {udp.URL(), http.URL()}) {
    const auto began = Clock::now();
    AnnounceStopped(patientClient(), url, request(), milliseconds(300));
    const auto took = Clock::now() - began;
    EXPECT_GE(took, milliseconds(250)) << url;
    EXPECT_LT(took, milliseconds(1000)) << url;
  }
}

}  // namespace
}  // namespace tracker
