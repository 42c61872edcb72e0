/*
 * Checks that a peer's request count stays equal to its recorded requests through adding,
 * repeating, removing and clearing, and that timeouts follow the stamped times. Time is a plain
 * variable in the fixture, so ages are exact and nothing sleeps. Each test builds its own manager
 * with a limit of five and reads the results back through its queries.
 */
#include "internal/pieces/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pieces {
namespace {

using namespace std::chrono_literals;

// An ID of twenty equal bytes, so different n give different peers.
common::Bytes20 Peer(uint8_t n) {
  common::Bytes20 id{};
  id.fill(n);
  return id;
}

// The manager reads `now` through the captured `this`, so assigning f.now moves its clock. `now`
// is declared before `rm` so that it is initialised first, and a copy of the fixture would still
// read the original's clock.
struct Fixture {
  Fixture() : rm(5, [this] { return now; }) {}
  RequestManager::Clock::time_point now{};
  RequestManager rm;
};

TEST(RequestManagerTest, PerPeerLimit) {
  Fixture f;
  const auto a = Peer(1), b = Peer(2);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(f.rm.CanRequestFromPeer(a));
    ASSERT_TRUE(f.rm.AddRequest(a, 0, i * 16384, 16384));
  }
  EXPECT_FALSE(f.rm.CanRequestFromPeer(a));
  auto st = f.rm.AddRequest(a, 0, 5 * 16384, 16384);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "peer has too many active requests");
  // The refused request must leave no record behind, or the block would look asked for.
  EXPECT_FALSE(f.rm.IsBlockOutstanding(0, 5 * 16384));
  EXPECT_TRUE(f.rm.CanRequestFromPeer(b));  // limits are per peer

  f.rm.RemoveRequest(a, 0, 0);
  EXPECT_TRUE(f.rm.CanRequestFromPeer(a));
  f.rm.RemoveRequest(a, 0, 7);      // never requested
  f.rm.RemoveRequest(b, 0, 16384);  // right block, other peer
  // Five minus the one real removal; the two that matched no record changed nothing.
  EXPECT_EQ(f.rm.GetPeerRequestCount(a), 4);
  for (int i = 1; i < 5; ++i) f.rm.RemoveRequest(a, 0, i * 16384);
  EXPECT_EQ(f.rm.GetPeerRequestCount(a), 0);
  // An hour ahead, any record left behind would count as timed out, so an empty result shows that
  // none is.
  EXPECT_TRUE(f.rm.GetTimeoutRequests(0s, f.now + 1h).empty());
}

// Asking a peer again for a block it still owes takes no second slot; counted
// twice, a few re-requests would leave the peer "full" with nothing owed.
TEST(RequestManagerTest, RepeatedRequestTakesOneSlot) {
  Fixture f;
  const auto a = Peer(1);
  // Ten rounds is twice the limit, so counting repeats would fail at the sixth.
  for (int round = 0; round < 10; ++round) ASSERT_TRUE(f.rm.AddRequest(a, 3, 0, 16384));
  EXPECT_EQ(f.rm.GetPeerRequestCount(a), 1);
  f.rm.RemoveRequest(a, 3, 0);
  EXPECT_EQ(f.rm.GetPeerRequestCount(a), 0);
  EXPECT_FALSE(f.rm.IsBlockOutstanding(3, 0));
  f.rm.RemoveRequest(a, 3, 0);
  EXPECT_EQ(f.rm.GetPeerRequestCount(a), 0);
  EXPECT_TRUE(f.rm.CanRequestFromPeer(a));
}

TEST(RequestManagerTest, Timeouts) {
  Fixture f;
  const auto a = Peer(1);
  const auto start = f.now;
  ASSERT_TRUE(f.rm.AddRequest(a, 1, 0, 16384));
  f.now += 10s;
  ASSERT_TRUE(f.rm.AddRequest(a, 1, 16384, 16384));
  struct Case {
    std::chrono::nanoseconds age;  // of the older request
    std::vector<int64_t> wantBegins;
  };
  // The requests are made at 0s and 10s. At 40s the second is exactly 30s old and not yet due; one
  // nanosecond later it is.
  const Case cases[] = {
      {30s, {}},
      {30s + 1ns, {0}},
      {40s, {0}},
      {40s + 1ns, {0, 16384}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    f.now = start + c.age;
    auto got = f.rm.GetTimeoutRequests(30s);
    std::vector<int64_t> begins;
    for (const Request& r : got) {
      EXPECT_EQ(r.PeerID, a);
      EXPECT_EQ(r.PieceIndex, 1);
      EXPECT_EQ(r.Length, 16384);
      begins.push_back(r.Begin);
    }
    // Sorted so that the test does not depend on the order in which records are returned.
    std::sort(begins.begin(), begins.end());
    EXPECT_EQ(begins, c.wantBegins);
    EXPECT_EQ(f.rm.GetTimeoutRequests(30s, start + c.age).size(), c.wantBegins.size());
  }
  // The sweep leaves the records in place.
  EXPECT_EQ(f.rm.GetPeerRequestCount(a), 2);
  // A repeated request is stamped afresh.
  f.now = start + 100s;
  ASSERT_TRUE(f.rm.AddRequest(a, 1, 0, 16384));
  // At 120s the repeated request is 20s old and the other 110s, so only the other is due. With its
  // first stamp kept, both would be.
  EXPECT_EQ(f.rm.GetTimeoutRequests(30s, start + 120s).size(), 1u);
}

TEST(RequestManagerTest, ClearAndWithdrawByPeer) {
  Fixture f;
  const auto a = Peer(1), b = Peer(2);
  ASSERT_TRUE(f.rm.AddRequest(a, 1, 0, 16384));
  ASSERT_TRUE(f.rm.AddRequest(a, 2, 0, 16384));
  ASSERT_TRUE(f.rm.AddRequest(a, 11, 0, 16384));
  ASSERT_TRUE(f.rm.AddRequest(b, 1, 0, 16384));
  ASSERT_TRUE(f.rm.AddRequest(b, 2, 16384, 16384));

  // Piece 1 is held by both peers, so this must match piece and peer together: a keeps pieces 2
  // and 11, and b keeps its request for the same block.
  f.rm.RemovePieceRequests(a, 1);
  EXPECT_EQ(f.rm.GetPeerRequestCount(a), 2);
  EXPECT_TRUE(f.rm.IsBlockOutstanding(1, 0));  // b still owes it
  EXPECT_TRUE(f.rm.IsBlockOutstanding(11, 0));

  f.rm.ClearPeerRequests(a);
  EXPECT_EQ(f.rm.GetPeerRequestCount(a), 0);
  EXPECT_FALSE(f.rm.IsBlockOutstanding(2, 0));
  EXPECT_FALSE(f.rm.IsBlockOutstanding(11, 0));
  EXPECT_TRUE(f.rm.IsBlockOutstanding(1, 0));
  EXPECT_TRUE(f.rm.IsBlockOutstanding(2, 16384));
  EXPECT_EQ(f.rm.GetPeerRequestCount(b), 2);
  // Must do nothing, not fail or disturb b's records, which the next lines remove.
  f.rm.ClearPeerRequests(Peer(9));  // a peer without requests

  f.rm.RemovePieceRequests(b, 2);
  f.rm.RemovePieceRequests(b, 1);
  EXPECT_EQ(f.rm.GetPeerRequestCount(b), 0);
  EXPECT_FALSE(f.rm.IsBlockOutstanding(1, 0));
}

}  // namespace
}  // namespace pieces
