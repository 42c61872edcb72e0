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

// Requests come out oldest first, as they were sent, and the counts follow.
TEST(RequestTable, TakesTheOldestFirst) {
  RequestTable t;
  t.Add(1, 0, 0, kB, at(0));
  t.Add(2, 0, 0, kB, at(1));
  t.Add(1, 0, kB, kB, at(2));
  t.Add(1, 1, 0, kB, at(3));
  const auto ofPeer1 = [](const RequestTable::Request& r) { return r.peer == 1; };
  const auto first = t.TakeFirst(ofPeer1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at.At, at(0).At);
  std::vector<RequestTable::Request> taken;
  t.TakeAll([](const RequestTable::Request& r) { return r.piece == 0; }, taken);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].peer, 2u);
  EXPECT_EQ(taken[1].begin, kB);
  EXPECT_EQ(t.Outstanding(1), 1);
  EXPECT_EQ(t.Outstanding(2), 0);
  ASSERT_EQ(RequestTableProbe::All(t).size(), 1u);
  EXPECT_EQ(RequestTableProbe::All(t)[0].piece, 1);
  EXPECT_FALSE(t.TakeFirst([](const RequestTable::Request& r) { return r.peer == 2; }));
}

}  // namespace
