#include "internal/pieces/selector.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "internal/file/test_util.hpp"

namespace pieces {
namespace {

// A manager over n one-byte pieces; pieces are never fed, only marked.
struct Fixture {
  explicit Fixture(int64_t n) {
    manager = NewManager(std::vector<common::Bytes20>(static_cast<size_t>(n)), 1, n, {{"t", n, 0}},
                         dir.path());
  }
  file::testing::TempDir dir;
  std::unique_ptr<Manager> manager;
};

std::vector<uint8_t> Bitfield(int64_t n, std::set<int64_t> have) {
  std::vector<uint8_t> bf(static_cast<size_t>((n + 7) / 8));
  for (int64_t i : have) bf[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return bf;
}

// How often each piece is chosen over many draws.
std::map<int64_t, int> Histogram(const Manager& m, const std::vector<uint8_t>& bf, bool first) {
  PieceSelector s(12345);
  std::map<int64_t, int> seen;
  for (int i = 0; i < 3000; ++i) {
    auto got = s.SelectPiece(m, bf, first);
    seen[got ? *got : -1]++;
  }
  return seen;
}

TEST(SelectorTest, Candidates) {
  Fixture f(12);
  f.manager->MarkPieceAsPending(2);
  f.manager->MarkPieceAsPending(11);
  struct Case {
    const char* name;
    std::vector<uint8_t> bitfield;
    bool first;
    std::set<int64_t> want;  // every one chosen, nothing else; {-1} = none
  };
  const Case cases[] = {
      {"no bitfield", {}, true, {-1}},
      {"no bitfield", {}, false, {-1}},
      {"only pending pieces", Bitfield(12, {2, 11}), true, {-1}},
      {"only pending pieces", Bitfield(12, {2, 11}), false, {-1}},
      {"random takes any index", Bitfield(12, {0, 1, 2, 4, 5, 7, 8}), true, {0, 1, 4, 5, 7, 8}},
      {"rarest: remainder 1 beats 2", Bitfield(12, {4, 5, 7, 8}), false, {4, 7}},
      {"rarest: multiples of 3 first", Bitfield(12, {0, 1, 3, 6, 8}), false, {0, 3, 6}},
      {"single candidate, random", Bitfield(12, {5}), true, {5}},
      {"single candidate, rarest", Bitfield(12, {5}), false, {5}},
      {"bits past the last piece", {0x00, 0x00, 0xFF}, true, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << (c.first ? " (random)" : " (rarest)"));
    const auto seen = Histogram(*f.manager, c.bitfield, c.first);
    std::set<int64_t> keys;
    for (auto [k, n] : seen) {
      keys.insert(k);
      // Ties are broken uniformly: each of k choices within 20% of its share.
      EXPECT_NEAR(n, 3000.0 / static_cast<double>(c.want.size()), 600.0 / static_cast<double>(c.want.size())) << k;
    }
    EXPECT_EQ(keys, c.want);
  }
}

TEST(SelectorTest, SameSeedSameChoices) {
  Fixture f(64);
  const auto bf = Bitfield(64, {1, 5, 9, 20, 33, 40, 63});
  PieceSelector a(7), b(7);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(a.SelectPiece(*f.manager, bf, i % 2 == 0), b.SelectPiece(*f.manager, bf, i % 2 == 0));
  }
}

// The request pass marks each choice pending before serving the next peer.
TEST(SelectorTest, PendingChoiceIsNotOfferedAgain) {
  Fixture f(6);
  const auto bf = Bitfield(6, {0, 1, 2, 3, 4, 5});
  PieceSelector s = NewPieceSelector();
  std::set<int64_t> chosen;
  for (int peer = 0; peer < 6; ++peer) {
    auto got = s.SelectPiece(*f.manager, bf, peer % 2 == 0);
    ASSERT_TRUE(got);
    EXPECT_TRUE(chosen.insert(*got).second) << *got;
    f.manager->MarkPieceAsPending(*got);
  }
  EXPECT_FALSE(s.SelectPiece(*f.manager, bf, true));
}

// The word-wise candidate set the selector counts in equals the list of
// candidates, whatever the pending pieces and the bitfield's length.
TEST(SelectorTest, CandidateSetMatchesTheList) {
  std::mt19937 rng(3);
  for (int64_t n : {1, 63, 64, 65, 130, 1000}) {
    Fixture f(n);
    for (int64_t i = 0; i < n; ++i) {
      if (rng() % 3 == 0) f.manager->MarkPieceAsPending(i);
      if (rng() % 7 == 0) f.manager->ReleasePiece(i);
    }
    for (int round = 0; round < 20; ++round) {
      std::vector<uint8_t> bf((static_cast<size_t>(n) + 7) / 8 + rng() % 3);
      for (auto& b : bf) b = static_cast<uint8_t>(rng());
      std::vector<uint64_t> words;
      f.manager->GetAvailableSet(bf, words);
      std::vector<int64_t> fromWords;
      for (size_t w = 0; w < words.size(); ++w) {
        for (int j = 0; j < 64; ++j) {
          if (words[w] >> j & 1) fromWords.push_back(static_cast<int64_t>(w * 64) + j);
        }
      }
      EXPECT_EQ(fromWords, f.manager->GetAvailablePieces(bf)) << "n=" << n << " round " << round;
    }
  }
}

}  // namespace
}  // namespace pieces
