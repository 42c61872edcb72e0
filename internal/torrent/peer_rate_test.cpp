#include "internal/torrent/peer_rate.hpp"

#include <gtest/gtest.h>

namespace torrent {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kBlock = 16384;

// A peer whose upload is the limit: its first block finds it idle (one round
// trip), then every request waits behind our other four. The ceiling comes
// from that first round trip, not from the queueing, and the rate from the
// window only.
TEST(PeerRate, RoundTripIsTheIdleWaitAndRateTheWindow) {
  PeerRate rate(5s);
  const auto t0 = PeerRate::Clock::time_point{} + 100s;
  EXPECT_EQ(rate.Get(t0, 5, kBlock).TotalBytes, 0);
  EXPECT_FALSE(rate.Get(t0, 5, kBlock).RoundTrip);

  rate.OnBlock(kBlock, 40ms, t0 + 40ms);
  for (int i = 1; i < 20; ++i) rate.OnBlock(kBlock, 400ms, t0 + 40ms + i * 80ms);  // 200 KB/s, queued
  const auto s = rate.Get(t0 + 1600ms, 5, kBlock);
  ASSERT_TRUE(s.RoundTrip);
  EXPECT_EQ(*s.RoundTrip, 40ms);
  EXPECT_NEAR(s.Ceiling, 5.0 * kBlock / 0.04, 1);
  // Twenty blocks since its first request, 1.6 s ago.
  EXPECT_NEAR(s.BytesPerSecond, 20.0 * kBlock / 1.6, 1);
  EXPECT_EQ(s.TotalBytes, 20 * kBlock);

  // Ten seconds on, nothing came: the window is empty, the totals stay.
  const auto later = rate.Get(t0 + 11s, 5, kBlock);
  EXPECT_EQ(later.BytesPerSecond, 0);
  EXPECT_EQ(later.TotalBytes, 20 * kBlock);
  EXPECT_EQ(later.LastBlock, t0 + 40ms + 19 * 80ms);
}

}  // namespace
}  // namespace torrent
