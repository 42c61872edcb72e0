#include "internal/torrent/request_table.hpp"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "internal/torrent/test_util.hpp"

namespace {

using torrent::Moment;
using torrent::RequestTable;
using torrent::RequestTableProbe;
constexpr int64_t kB = pieces::kBlockSize;

Moment at(int s) { return {std::chrono::steady_clock::time_point(std::chrono::seconds(s)), {}}; }

// The table after a few steps: who is asked for what, as every reader of
// it sees it.
TEST(RequestTable, RecordsEachRequestOnce) {
  struct Case {
    const char* name;
    std::function<void(RequestTable&)> steps;
    int outstanding1, outstanding2;  // of peers 1 and 2
    int askersOfBlock1;              // piece 0, block 1
    uint64_t unasked;                // of piece 0's four blocks
  };
  const Case cases[] = {
      {"a peer asked twice for one block is asked once",
       [](RequestTable& t) {
         EXPECT_TRUE(t.Add(1, 0, kB, kB, at(0)));
         EXPECT_FALSE(t.Add(1, 0, kB, kB, at(1)));
       },
       1, 0, 1, 0b1101},
      {"two peers asked for one block (endgame)",
       [](RequestTable& t) {
         t.Add(1, 0, kB, kB, at(0));
         t.Add(2, 0, kB, kB, at(0));
         t.Add(2, 0, 3 * kB, kB, at(0));
       },
       1, 2, 2, 0b0101},
      {"an answer takes one peer's request only",
       [](RequestTable& t) {
         t.Add(1, 0, kB, kB, at(0));
         t.Add(2, 0, kB, kB, at(0));
         EXPECT_TRUE(t.Take(1, 0, kB));
         EXPECT_FALSE(t.Take(1, 0, kB));  // answered twice: the second is no answer
       },
       0, 1, 1, 0b1101},
      {"an answer at an offset never asked takes nothing",
       [](RequestTable& t) {
         t.Add(1, 0, kB, kB, at(0));
         EXPECT_FALSE(t.Take(1, 0, kB + 5));
         EXPECT_FALSE(t.Take(1, 0, int64_t{1} << 40));
         EXPECT_EQ(t.Find(1, 0, kB - 1), nullptr);
       },
       1, 0, 1, 0b1101},
      {"the last asker of a block leaves it unasked; the others stay",
       [](RequestTable& t) {
         t.Add(1, 0, kB, kB, at(0));
         t.Add(2, 0, kB, kB, at(0));
         t.Add(2, 0, 0, kB, at(0));
         EXPECT_TRUE(t.Take(2, 0, kB));
         EXPECT_TRUE(t.Take(1, 0, kB));
       },
       0, 1, 0, 0b1110},
      {"another piece's requests leave this one's blocks unasked",
       [](RequestTable& t) {
         t.Add(1, 1, kB, kB, at(0));
         t.Add(2, 1, 0, kB, at(0));
       },
       1, 1, 0, 0b1111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestTable t;
    c.steps(t);
    EXPECT_EQ(t.Outstanding(1), c.outstanding1);
    EXPECT_EQ(t.Outstanding(2), c.outstanding2);
    EXPECT_EQ(RequestTableProbe::Askers(t, 0, kB), c.askersOfBlock1);
    std::vector<uint64_t> blocks{0b1111};
    t.ClearAsked(0, blocks);
    EXPECT_EQ(blocks, std::vector<uint64_t>{c.unasked});
  }
}

// Requests come out oldest first, as they were sent, whichever way they
// are taken (by peer, by piece), and every count and list follows: a
// request taken one way is gone from the others.
TEST(RequestTable, TakesTheOldestFirst) {
  RequestTable t;
  t.Add(1, 0, 0, kB, at(0));
  t.Add(2, 0, 0, kB, at(1));
  t.Add(1, 0, kB, kB, at(2));
  t.Add(1, 1, 0, kB, at(3));
  t.Add(2, 1, kB, kB, at(4));
  const auto any = [](const RequestTable::Request&) { return true; };
  const auto first = t.TakeFirstOf(1, any);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at.At, at(0).At);
  std::vector<RequestTable::Request> taken;
  t.TakeAllOfPiece(0, any, taken);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].peer, 2u);
  EXPECT_EQ(taken[1].begin, kB);
  EXPECT_EQ(t.Outstanding(1), 1);
  EXPECT_EQ(t.Outstanding(2), 1);
  EXPECT_EQ(t.Find(1, 0, kB), nullptr);
  t.TakeAllOfPeer(2, any, taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].at.At, at(4).At);
  ASSERT_EQ(RequestTableProbe::All(t).size(), 1u);
  EXPECT_EQ(RequestTableProbe::All(t)[0].piece, 1);
  EXPECT_FALSE(t.TakeFirstOf(2, any));
  // Slots and pieces freed are taken up again, and the order still holds.
  t.Add(3, 0, 0, kB, at(5));
  t.Add(1, 2, 0, kB, at(6));
  const auto all = RequestTableProbe::All(t);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].at.At, at(3).At);
  EXPECT_EQ(all[2].piece, 2);
  EXPECT_EQ(RequestTableProbe::Askers(t, 0, 0), 1);
}

}  // namespace
