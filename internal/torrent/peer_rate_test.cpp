#include "internal/torrent/peer_rate.hpp"

#include <gtest/gtest.h>

namespace torrent {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kBlock = 16384;

// A peer whose upload is the limit: its first block finds it idle (one round
// trip), then every request waits behind our other four. The ceiling comes
// from that first round trip; the rate from the time it was asked for
// something after its first block, so a spell with nothing to ask of it
// does not make it look slow.
TEST(PeerRate, RoundTripIsTheIdleWaitAndRateTheBusyTime) {
  PeerRate rate(5s);
  const auto t0 = PeerRate::Clock::time_point{} + 100s;
  EXPECT_EQ(rate.Get(t0, 5, kBlock).TotalBytes, 0);
  EXPECT_FALSE(rate.Get(t0, 5, kBlock).RoundTrip);

  rate.SetBusy(true, t0);
  rate.OnBlock(kBlock, 40ms, t0 + 40ms);
  for (int i = 1; i <= 10; ++i) rate.OnBlock(kBlock, 400ms, t0 + 40ms + i * 80ms);  // 200 KB/s, queued
  rate.SetBusy(false, t0 + 840ms);
  // A second with nothing to ask of it, then five more blocks.
  rate.SetBusy(true, t0 + 1840ms);
  for (int i = 1; i <= 5; ++i) rate.OnBlock(kBlock, 400ms, t0 + 1840ms + i * 80ms);

  const auto s = rate.Get(t0 + 2240ms, 5, kBlock);
  ASSERT_TRUE(s.RoundTrip);
  EXPECT_EQ(*s.RoundTrip, 40ms);
  EXPECT_NEAR(s.Ceiling, 5.0 * kBlock / 0.04, 1);
  // Fifteen blocks after the first, over 0.8 + 0.4 s of being asked.
  EXPECT_NEAR(s.BytesPerSecond, 15.0 * kBlock / 1.2, 1);
  EXPECT_EQ(s.Blocks, 16);
  EXPECT_EQ(s.TotalBytes, 16 * kBlock);
  EXPECT_EQ(s.BusySinceFirstBlock, 1200ms);
  EXPECT_EQ(s.Busy, 1240ms);

  // Ten seconds on, nothing asked: the window is empty, the totals stay.
  const auto later = rate.Get(t0 + 12s, 5, kBlock);
  EXPECT_EQ(later.BytesPerSecond, 0);
  EXPECT_EQ(later.TotalBytes, 16 * kBlock);
  EXPECT_EQ(later.LastBlock, t0 + 2240ms);

  // Not asked at all for ten seconds (it waits for a place): it is weighed
  // by what it did while it last was.
  rate.SetBusy(false, t0 + 2240ms);
  EXPECT_NEAR(rate.Get(t0 + 12s, 5, kBlock).BytesPerSecond, 15.0 * kBlock / 1.2, 1);
}

// A peer whose uploads queue from its first request on (its upload is the
// limit, and others took it first): every block waits 160 ms, but its
// handshake showed a 30 ms round trip, and the ceiling follows that.
TEST(PeerRate, HandshakeRoundTripBoundsTheRoundTrip) {
  PeerRate rate(5s);
  const auto t0 = PeerRate::Clock::time_point{} + 100s;
  rate.SetBusy(true, t0);
  for (int i = 1; i <= 10; ++i) rate.OnBlock(kBlock, 160ms, t0 + i * 32ms);
  const auto s = rate.Get(t0 + 320ms, 5, kBlock, 30ms);
  ASSERT_TRUE(s.RoundTrip);
  EXPECT_EQ(*s.RoundTrip, 30ms);
  EXPECT_EQ(*rate.Get(t0 + 320ms, 5, kBlock).RoundTrip, 160ms);
  EXPECT_NEAR(s.Ceiling, 5.0 * kBlock / 0.03, 1);
  EXPECT_LT(s.BytesPerSecond, 0.25 * s.Ceiling);
}

// A slow peer placed again after waiting longer than the window: until its
// first block of the new spell it reads as its last pace, not as nothing
// (which would hand its place straight back); its blocks then count again.
TEST(PeerRate, AskedAgainAfterAWaitKeepsItsLastPace) {
  PeerRate rate(5s);
  const auto t0 = PeerRate::Clock::time_point{} + 100s;
  rate.SetBusy(true, t0);
  for (int i = 0; i <= 4; ++i) rate.OnBlock(kBlock, 1600ms, t0 + 1600ms + i * 1600ms);  // 10 KB/s
  rate.SetBusy(false, t0 + 8s);
  const double pace = rate.Get(t0 + 8s, 5, kBlock).BytesPerSecond;
  EXPECT_NEAR(pace, 4.0 * kBlock / 5, 1);  // the window's last four blocks

  const auto again = t0 + 20s;
  rate.SetBusy(true, again);
  EXPECT_EQ(rate.Get(again + 1s, 5, kBlock).BytesPerSecond, pace);
  rate.OnBlock(kBlock, 1600ms, again + 1600ms);
  EXPECT_NEAR(rate.Get(again + 1600ms, 5, kBlock).BytesPerSecond, kBlock / 1.6, 300);
}

}  // namespace
}  // namespace torrent
