#include "internal/torrent/peer_pool.hpp"

#include <gtest/gtest.h>

namespace torrent {
namespace {

using namespace std::chrono_literals;
using Clock = PeerPool::Clock;

PeerPool makePool(std::size_t n, std::size_t inFlight) {
  std::vector<std::string> addrs;
  for (std::size_t i = 0; i < n; ++i) addrs.push_back("10.0.0." + std::to_string(i) + ":6881");
  return PeerPool(std::move(addrs), inFlight, {.MaxFruitlessTries = 3, .Backoff = 1s});
}

// A tracker's list with repeats: each address once, in the order first
// listed, and the limit counts distinct addresses only.
TEST(PeerPool, DistinctAddressesOfTheTrackersList) {
  struct Case {
    std::vector<std::string> listed;
    std::size_t limit;
    std::vector<std::string> want;
  };
  std::vector<std::string> sixtyTimesA(60, "a:1");
  sixtyTimesA.push_back("b:1");
  for (const auto& c : std::vector<Case>{{{}, 50, {}},
                                         {{"a:1", "b:1", "a:1", "c:1", "b:1"}, 50, {"a:1", "b:1", "c:1"}},
                                         {sixtyTimesA, 50, {"a:1", "b:1"}},
                                         {{"a:1", "a:1", "b:1", "c:1"}, 2, {"a:1", "b:1"}}}) {
    EXPECT_EQ(DistinctAddresses(c.listed, c.limit), c.want) << c.listed.size() << " listed, limit " << c.limit;
  }
}

// Addresses whose first attempt is still out are not handed out again;
// the rest go in the tracker's order, once each.
TEST(PeerPool, UntriedInOrderAfterTheFirstAttempts) {
  const auto now = Clock::now();
  PeerPool pool = makePool(4, 2);
  EXPECT_EQ(pool.Next(now), 2u);
  EXPECT_EQ(pool.Next(now), 3u);
  EXPECT_EQ(pool.Next(now), std::nullopt);
  EXPECT_FALSE(pool.Exhausted());
}

// A later announce's list: known addresses (given up or not) are not
// added twice; new ones are dialled next, in the order listed, even once
// every earlier address is given up.
TEST(PeerPool, LaterAddressesAreAppendedOnce) {
  const auto now = Clock::now();
  PeerPool pool = makePool(2, 2);
  pool.Failed(0, now);
  pool.Connected(1);
  pool.Ended(1, PeerOutcome::Banned, now);
  EXPECT_EQ(pool.Add({"10.0.0.1:6881", "10.0.0.9:6881", "10.0.0.0:6881", "10.0.0.8:6881", "10.0.0.9:6881"}), 2u);
  EXPECT_EQ(pool.Size(), 4u);
  EXPECT_EQ(pool.Next(now), 2u);
  EXPECT_EQ(pool.Address(2), "10.0.0.9:6881");
  EXPECT_EQ(pool.Next(now), 3u);
  EXPECT_FALSE(pool.HasUntried());
  EXPECT_EQ(pool.Next(now + 1h), 0u) << "the failed address keeps its place";
}

// A peer that sends nothing is tried a few times with a growing back-off,
// then given up; once every address is given up the pool is exhausted.
TEST(PeerPool, FruitlessPeerIsGivenUpAfterItsTries) {
  auto now = Clock::now();
  PeerPool pool = makePool(1, 1);
  pool.Failed(0, now);  // 1st try: back-off 2 s
  EXPECT_EQ(pool.Next(now + 1s), std::nullopt);
  ASSERT_EQ(pool.Next(now + 2s), 0u);
  pool.Connected(0);
  now += 2s;
  pool.Ended(0, PeerOutcome::Fruitless, now);  // 2nd try: back-off 4 s
  EXPECT_EQ(pool.Next(now + 3s), std::nullopt);
  ASSERT_EQ(pool.Next(now + 4s), 0u);
  EXPECT_FALSE(pool.Exhausted());
  pool.Failed(0, now + 4s);  // 3rd
  EXPECT_TRUE(pool.Exhausted());
  EXPECT_EQ(pool.Next(now + 1h), std::nullopt);
}

// A peer that delivers data and leaves is dialled again after a short
// back-off, however often: it still finishes the job, slowly.
TEST(PeerPool, DeliveringPeerIsRedialledWithoutLimit) {
  auto now = Clock::now();
  PeerPool pool = makePool(1, 1);
  pool.Failed(0, now);
  pool.Failed(0, now);  // two fruitless tries so far
  for (int round = 0; round < 20; ++round) {
    now += 1h;
    ASSERT_EQ(pool.Next(now), 0u) << "round " << round;
    pool.Connected(0);
    pool.Ended(0, PeerOutcome::Delivered, now);
    EXPECT_EQ(pool.Next(now), std::nullopt);
    ASSERT_EQ(pool.Next(now + 1s), 0u);
    pool.Connected(0);
    pool.Ended(0, PeerOutcome::Delivered, now + 1s);
  }
  EXPECT_FALSE(pool.Exhausted());
}

TEST(PeerPool, BannedPeerIsNeverDialledAgain) {
  const auto now = Clock::now();
  PeerPool pool = makePool(2, 2);
  pool.Connected(0);
  pool.Ended(0, PeerOutcome::Banned, now);
  pool.Failed(1, now);
  EXPECT_EQ(pool.Next(now + 1h), 1u);
  EXPECT_EQ(pool.Next(now + 1h), std::nullopt);
}

// A peer replaced for being slow waits behind every untried address, then
// comes back once its back-off has passed; it is not given up, and a peer
// that kept us choked counts as fruitless and is remembered as such.
TEST(PeerPool, ReplacedPeerComesBackAfterTheUntried) {
  const auto now = Clock::now();
  PeerPool pool(std::vector<std::string>{"a:1", "b:1", "c:1"}, 1, {.Backoff = 1s, .ReplacedBackoff = 30s});
  pool.Connected(0);
  pool.Ended(0, PeerOutcome::Replaced, now);
  EXPECT_TRUE(pool.HasCandidate(now));
  EXPECT_EQ(pool.Next(now), 1u);
  EXPECT_EQ(pool.Next(now), 2u);
  EXPECT_EQ(pool.Next(now + 29s), std::nullopt);
  EXPECT_FALSE(pool.HasCandidate(now + 29s));
  EXPECT_EQ(pool.Next(now + 30s), 0u);
  pool.Connected(0);
  pool.Ended(0, PeerOutcome::Replaced, now + 30s);  // the second time, twice as long
  EXPECT_EQ(pool.Next(now + 89s), std::nullopt);
  EXPECT_EQ(pool.Next(now + 90s), 0u);

  for (std::size_t i : {1u, 2u}) {
    pool.Connected(i);
    pool.Ended(i, PeerOutcome::Choked, now);
  }
  EXPECT_FALSE(pool.AllKeptUsChoked());  // address 0 delivered, slowly
  pool.Connected(0);
  pool.Ended(0, PeerOutcome::Choked, now);
  EXPECT_TRUE(pool.AllKeptUsChoked());
}

// A seeder that delivered and went away (a restart) is dialled every two
// seconds, not at a doubling back-off, so that it is found soon once it is
// back, even by a free place that would take any address; after eight
// failed dials in a row it is given up.
TEST(PeerPool, DeliveredPeerThatWentAwayIsDialledPatiently) {
  auto now = Clock::now();
  PeerPool pool(std::vector<std::string>{"a:1"}, 1, {.MaxFailedDialsAfterDelivery = 8, .PatientBackoff = 2s, .Backoff = 1s});
  pool.Connected(0);
  pool.Ended(0, PeerOutcome::Delivered, now, 5e6);
  now += 1s;
  for (int failed = 1; failed < 8; ++failed) {
    ASSERT_EQ(pool.Next(now), 0u) << failed;
    pool.Failed(0, now);
    EXPECT_EQ(pool.NextForFreePlace(now + 1s), std::nullopt);
    now += 2s;
  }
  ASSERT_EQ(pool.Next(now), 0u);
  pool.Failed(0, now);
  EXPECT_TRUE(pool.Exhausted());
}

// What is dialled: untried addresses first; the fastest known address
// whose back-off has passed; and for a free place
// with nothing due, the address due soonest, its back-off cut short unless
// its last dial failed.
TEST(PeerPool, CandidatesForPlacesAndReplacements) {
  const auto now = Clock::now();
  PeerPool pool(std::vector<std::string>{"slow:1", "fast:1", "new:1"}, 2, {.Backoff = 1s, .ReplacedBackoff = 30s});
  pool.Connected(0);
  pool.Connected(1);
  pool.Ended(0, PeerOutcome::Delivered, now, 1e5);  // back after 1 s
  pool.Ended(1, PeerOutcome::Replaced, now, 2e6);  // back after 30 s
  EXPECT_EQ(pool.FirstUntried(), 2u);
  EXPECT_EQ(pool.FastestDue(now + 2s), 0u);
  EXPECT_EQ(pool.FastestDue(now + 31s), 1u);
  EXPECT_DOUBLE_EQ(pool.Rate(1), 2e6);

  EXPECT_EQ(pool.NextForFreePlace(now), 2u);  // untried
  EXPECT_EQ(pool.NextForFreePlace(now), 0u);  // due soonest, 1 s early
  EXPECT_EQ(pool.NextForFreePlace(now), 1u);  // 30 s early
  EXPECT_EQ(pool.NextForFreePlace(now), std::nullopt);

  // Connected again and gone: due after the back-off, its rate kept.
  pool.Connected(2);
  pool.Connected(1);
  pool.Ended(2, PeerOutcome::Delivered, now);
  pool.Ended(1, PeerOutcome::Delivered, now);
  EXPECT_EQ(pool.FirstUntried(), std::nullopt);
  EXPECT_EQ(pool.FastestDue(now + 1s), 1u);

  // A free place hurries an address that is only waiting its turn, not one
  // whose last dial failed.
  pool.Failed(0, now);
  EXPECT_EQ(pool.NextForFreePlace(now), 1u);
  EXPECT_EQ(pool.NextForFreePlace(now), 2u);
  EXPECT_EQ(pool.NextForFreePlace(now), std::nullopt);
  EXPECT_EQ(pool.NextForFreePlace(now + 2s), 0u);
}

}  // namespace
}  // namespace torrent
