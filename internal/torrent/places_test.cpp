#include "internal/torrent/places.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/common/console.hpp"
#include "internal/common/test_util.hpp"
#include "internal/peer/testing.hpp"

namespace torrent {
namespace {

using namespace std::chrono_literals;
using Kind = Standing::Kind;

Standing young(double rateSoFar = 0) { return {Kind::Young, rateSoFar, {}, true}; }
Standing measured(double rate) { return {Kind::Measured, rate, {}, true}; }
Standing atCeiling(double rate) { return {Kind::AtCeiling, rate, {}, true}; }
Standing idle(std::chrono::seconds s) { return {Kind::NotDelivering, 0, s, false}; }

// From the peer that most deserves its place to the one that least does:
// young (not judged yet), then the judged by rate whatever holds them back,
// then those that deliver nothing, the one idle longest last.
TEST(Ranking, OneOrderFromYoungToIdle) {
  const std::vector<Standing> want = {young(),       measured(8e6), atCeiling(2e6), measured(4e5),
                                      idle(5s),      idle(9s)};
  std::vector<Standing> got = want;
  std::shuffle(got.begin(), got.end(), std::mt19937(3));
  std::stable_sort(got.begin(), got.end(), Deserves);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].rate, want[i].rate);
    EXPECT_EQ(got[i].idle, want[i].idle);
  }
}

struct WayCase {
  const char* name;
  Standing last;
  std::vector<Standing> others;
  Candidate candidate;
  bool givesWay;
  bool exploration;  // when it gives way to an unmeasured candidate
};

TEST(Ranking, WhoGivesWayToACandidate) {
  const Candidate unmeasured{};
  const auto known = [](double rate) { return Candidate{true, rate}; };
  const WayCase cases[] = {
      {"not delivering, to anyone", idle(5s), {measured(1e5)}, unmeasured, true, false},
      {"not delivering while nobody delivers", idle(5s), {idle(6s)}, unmeasured, true, false},
      {"the only deliverer keeps its place from a guess", measured(1e5), {idle(5s), idle(6s)}, unmeasured, false,
       false},
      {"the only deliverer, to a known faster peer", measured(1e5), {idle(5s)}, known(1.5e5), true, false},
      {"young, never", young(), {measured(1e5)}, known(1e9), false, false},
      {"clearly slower, to a guess", measured(1e5), {measured(8e5), measured(9e5)}, unmeasured, true, false},
      {"slowest of equals, tried once (exploration)", measured(7e5), {measured(8e5), measured(9e5)}, unmeasured,
       true, true},
      {"slowest so far, but a young one may be slower", measured(7e5), {young(), measured(9e5)}, unmeasured, false,
       true},
      {"slowest so far, young ones on its pace", measured(7e5), {young(6e5), measured(9e5)}, unmeasured, true, true},
      {"fast, young ones far behind so far", measured(7e6), {young(4e5)}, unmeasured, false, true},
      {"a slower peer is held back by our limit", measured(7e5), {atCeiling(2e5), measured(9e5)}, unmeasured, false,
       true},
      {"at its ceiling among equals, not to a guess", atCeiling(2e6), {atCeiling(2.2e6)}, unmeasured, false, false},
      {"at its ceiling but clearly slower, to a guess", atCeiling(2e6), {measured(8e6)}, unmeasured, true, false},
      {"one fast peer shows the slow ones up", measured(4.8e5), {atCeiling(2.7e6), measured(4.7e5), measured(4.6e5)},
       unmeasured, true, false},
      {"at its ceiling, to a known faster peer", atCeiling(2e6), {measured(8e6)}, known(3e6), true, false},
      {"known of about the same speed: no trade", measured(1e5), {measured(8e5)}, known(1.2e5), false, false},
      {"known, both measured at nothing: no trade", measured(0), {measured(0)}, known(0), false, false},
      {"known and a third faster: it comes back", measured(1e5), {measured(8e5)}, known(1.35e5), true, false},
      {"known and clearly faster", measured(1e5), {measured(8e5)}, known(3e5), true, false},
      {"unmeasured, near enough to carry more", measured(7e5), {measured(8e5)}, Candidate{false, 0, 4e6}, true, true},
      {"unmeasured, too far away to carry more than it does", measured(7e5), {measured(8e5)},
       Candidate{false, 0, 7.5e5}, false, true},
      {"not delivering, even to one far away", idle(5s), {measured(8e5)}, Candidate{false, 0, 1e4}, true, false},
  };
  for (const WayCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GivesWay(c.last, c.others, c.candidate, TurnoverRules{}), c.givesWay);
    if (c.givesWay && !c.candidate.known) {
      EXPECT_EQ(IsExploration(c.last, c.others, TurnoverRules{}), c.exploration);
    }
  }
}

PeerView view() {
  PeerView v;
  v.choked = false;
  return v;
}

// A peer's standing from what the scheduler knows of it.
TEST(Ranking, JudgeReadsTheRecord) {
  // Gives way after 4 s useless or 11 s idle; judged after 10 blocks and 8
  // round trips, or 1 s asked.
  const Places::Options rules;
  PeerRate::Snapshot judged;
  judged.FirstBlock = PeerRate::Clock::time_point{} + 1s;
  judged.Blocks = 20;
  judged.RoundTrip = 40ms;
  judged.BusySinceFirstBlock = 400ms;
  judged.Busy = 440ms;
  judged.Ceiling = 2e6;

  struct Case {
    const char* name;
    PeerView v;
    Kind want;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, Kind want, auto change) {
    PeerView v = view();
    change(v);
    cases.push_back({name, v, want});
  };
  add("nothing asked yet", Kind::Young, [](PeerView&) {});
  add("has nothing we lack for a while", Kind::NotDelivering, [](PeerView& v) {
    v.uselessFor = 30s;
  });
  add("has nothing we lack, just came or just caught up with", Kind::Young, [](PeerView& v) {
    v.uselessFor = 1s;
  });
  add("keeps us choked", Kind::NotDelivering, [](PeerView& v) {
    v.choked = true;
    v.idleFor = 11s;
  });
  add("has not unchoked us yet", Kind::Young, [](PeerView& v) {
    v.choked = true;
    v.idleFor = 5s;
  });
  // Unchoked right now, and idle all the same: however it turns its choke,
  // the clock runs from when we began to want something of it.
  add("flaps its choke or sits on our requests, never a block", Kind::NotDelivering, [](PeerView& v) {
    v.outstanding = 5;
    v.idleFor = 11s;
  });
  // Its piece would have no source left: it is waited for.
  add("sits on our requests, the only one with a piece asked of it", Kind::Young, [](PeerView& v) {
    v.outstanding = 2;
    v.idleFor = 11s;
    v.onlySource = true;
  });
  add("few blocks yet", Kind::Young, [&](PeerView& v) {
    v.rate = judged;
    v.rate.Blocks = 5;
  });
  add("ramping up: too few round trips", Kind::Young, [&](PeerView& v) {
    v.rate = judged;
    v.rate.BusySinceFirstBlock = 200ms;
  });
  // Slower than a block per second: only its first block, which is not counted.
  add("asked long enough, one block yet", Kind::Young, [&](PeerView& v) {
    v.rate = judged;
    v.rate.Blocks = 1;
    v.rate.BusySinceFirstBlock = 1500ms;
    v.rate.BytesPerSecond = 0;
  });
  add("slow, asked long enough", Kind::Measured, [&](PeerView& v) {
    v.rate = judged;
    v.rate.Blocks = 3;
    v.rate.BusySinceFirstBlock = 1s;
    v.rate.BytesPerSecond = 2e4;
  });
  add("below its ceiling", Kind::Measured, [&](PeerView& v) {
    v.rate = judged;
    v.rate.BytesPerSecond = 1e6;
  });
  add("near its ceiling", Kind::AtCeiling, [&](PeerView& v) {
    v.rate = judged;
    v.rate.BytesPerSecond = 1.5e6;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Judge(c.v, rules).kind, c.want);
  }
}

// Who is let go on a tick, placed or waiting, from what the scheduler and
// its connection know of it: past the second threshold of a clock, or
// silent for long (the connection received nothing, not even a keep-alive).
TEST(Ranking, WhoIsLetGo) {
  // Leaves after 10 s useless, 15 s idle or 3 min silent.
  const Places::Options rules;
  struct Case {
    const char* name;
    PeerView v;
    Places::Clock::duration silentFor;
    std::optional<Leave> want;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, Places::Clock::duration silentFor, std::optional<Leave> want, auto change) {
    PeerView v = view();  // waiting, unchoking us, nothing asked: no clock of the scheduler runs
    change(v);
    cases.push_back({name, v, silentFor, want});
  };
  add("waiting and unchoking us, silent for the bound", 3min, Leave::Silent, [](PeerView&) {});
  add("waiting and unchoking us, its keep-alives two minutes apart", 2min, std::nullopt, [](PeerView&) {});
  add("waiting and unchoking us, nearly silent for the bound", 3min - 1s, std::nullopt, [](PeerView&) {});
  add("placed, nothing to ask of it, silent", 4min, Leave::Silent, [](PeerView& v) { v.placed = true; });
  add("has nothing we lack", 0s, Leave::Useless, [](PeerView& v) { v.uselessFor = 10s; });
  add("has nothing we lack, and silent too", 4min, Leave::Useless, [](PeerView& v) { v.uselessFor = 10s; });
  add("has had nothing we lack for a short while", 0s, std::nullopt, [](PeerView& v) { v.uselessFor = 9s; });
  add("keeps us choked", 0s, Leave::Choked, [](PeerView& v) {
    v.choked = true;
    v.idleFor = 15s;
  });
  add("sits on our requests", 0s, Leave::Snubbed, [](PeerView& v) {
    v.placed = true;
    v.outstanding = 5;
    v.idleFor = 15s;
  });
  // Placed, asked for blocks, idle this long, and the only one with a piece asked of it.
  const auto soleSource = [](Places::Clock::duration idle) {
    return [idle](PeerView& v) {
      v.placed = true;
      v.outstanding = 2;
      v.idleFor = idle;
      v.onlySource = true;
    };
  };
  add("sits on our requests, the only one with a piece asked of it", 0s, std::nullopt, soleSource(15s));
  // Asked after it went quiet.
  add("the only one with a piece asked of it, and silent", 3min, Leave::Silent, soleSource(2min));
  // Keep-alives alone do not hold the run for ever.
  add("the only one with a piece asked of it, idle as long as a silent peer", 0s, Leave::Snubbed, soleSource(3min));
  add("the only one with a piece asked of it, keeping us choked", 0s, Leave::Choked, [](PeerView& v) {
    v.choked = true;
    v.idleFor = 15s;
    v.onlySource = true;
  });
  add("idle, not for long yet", 0s, std::nullopt, [](PeerView& v) {
    v.placed = true;
    v.idleFor = 14s;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unearned(c.v, c.silentFor, rules), c.want);
  }
}

// Every connected peer under the one ordering, from what the scheduler
// knows of each to the places that change hands on one pass.
TEST(Ranking, OneOrderingFromRecordsToSwaps) {
  PeerRate::Snapshot judged;
  judged.FirstBlock = PeerRate::Clock::time_point{} + 1s;
  judged.Blocks = 40;
  judged.RoundTrip = 40ms;
  judged.BusySinceFirstBlock = 2s;
  judged.Ceiling = 1e8;  // far above them all: our limit holds nobody back
  const auto peer = [&](bool placed, double rate, bool choked = false) {
    PeerView v;
    v.placed = placed;
    v.choked = choked;
    if (rate > 0) {
      v.rate = judged;
      v.rate.BytesPerSecond = rate;
    }
    return v;
  };
  const auto placedAt = [&](double rate) { return peer(true, rate); };
  const auto knownAt = [&](double rate) { return peer(false, rate); };
  const auto unmeasured = [&](bool choked = false, double ceiling = 0) {
    PeerView v = peer(false, 0, choked);
    v.rate.Ceiling = ceiling;
    return v;
  };
  const auto idle = [&](bool placed) {
    PeerView v = peer(placed, 0);
    v.uselessFor = 30s;
    return v;
  };
  PeerView young = peer(true, 0);

  struct Case {
    const char* name;
    std::vector<PeerView> peers;
    std::vector<std::pair<std::size_t, std::size_t>> swaps;  // (placed, waiting), in order
    std::vector<double> earlier = {};                         // rates measured on earlier connections
    int explorePerTick = 5;
  };
  const Case cases[] = {
      {"a known peer a quarter faster takes the last place back",
       {placedAt(8e5), placedAt(2e5), knownAt(3e5)},
       {{1, 2}}},
      {"known of about the same speed: nobody trades", {placedAt(8e5), placedAt(2e5), knownAt(2.2e5)}, {}},
      {"the slowest of equals is tried against an unmeasured peer that unchokes us",
       {placedAt(8e5), placedAt(7e5), unmeasured()},
       {{1, 2}}},
      {"but not against one that chokes us", {placedAt(8e5), placedAt(7e5), unmeasured(true)}, {}},
      {"a peer that does not deliver gives way even to one that chokes us",
       {placedAt(8e5), idle(true), unmeasured(true)},
       {{1, 2}}},
      {"one that does not deliver is no candidate", {placedAt(8e5), idle(true), idle(false)}, {}},
      {"the known faster peer comes before an unmeasured one listed first",
       {placedAt(8e5), placedAt(2e5), unmeasured(), knownAt(6e5)},
       {{1, 3}}},
      {"an address measured before is known: not tried again for a peer it did not outrun",
       {placedAt(8e5), placedAt(2e5), unmeasured()},
       {},
       {0, 0, 2.1e5}},
      {"the last peer gets the best candidate, the next one up the next",
       {placedAt(8e5), placedAt(3e5), placedAt(1e5), knownAt(5e5), knownAt(4e5)},
       {{2, 3}, {1, 4}}},
      {"tries are bounded per pass",
       {placedAt(9e5), placedAt(8e5), placedAt(7e5), unmeasured(), unmeasured()},
       {{2, 3}},
       {},
       1},
      {"a young peer is never the last", {young, placedAt(8e5), knownAt(5e6)}, {{1, 2}}},
      {"of unmeasured peers the nearest is tried first, and one too far away not at all",
       {placedAt(8e5), placedAt(7e5), placedAt(6e5), unmeasured(false, 2e6), unmeasured(false, 5e5),
        unmeasured(false, 6e6)},
       {{2, 5}, {1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Places::Options rules;
    rules.MaxPeers =
        static_cast<int>(std::count_if(c.peers.begin(), c.peers.end(), [](const PeerView& v) { return v.placed; }));
    rules.ExplorePerTick = c.explorePerTick;
    std::vector<Ranked> ranked;
    for (std::size_t i = 0; i < c.peers.size(); ++i) {
      ranked.push_back(Rank(c.peers[i], i < c.earlier.size() ? c.earlier[i] : 0, rules));
    }
    EXPECT_EQ(PlanTurnover(ranked, rules).swaps, c.swaps);
  }
}

// Places over a scheduler of their own, with dials that the test answers.
// Everything the places do runs on the network loop, as in the download.
class PlacesRig {
 public:
  using DialAnswer = common::Result<std::shared_ptr<peer::Connection>>;

  PlacesRig(Places::Options rules, Places::AdoptFunc onAdopt, std::size_t addresses)
      : manager_(pieces::NewManager(std::vector<common::Bytes20>(4), 32768, 4 * 32768,
                                    {{"data.bin", 4 * 32768, 0}}, std::filesystem::temp_directory_path().string())),
        scheduler_(*manager_, {}),
        places_(scheduler_, rules, std::move(onAdopt), [] { return std::make_shared<int>(0); }, stop_.get_token()),
        dialer_(std::make_shared<Dialer>(
            [this](const std::string& address, std::stop_token, DialDone done) {
              dials_.push_back({address, std::move(done)});
            },
            // Above any cap of the tests: the cap is the places' to keep.
            50)) {
    for (std::size_t i = 0; i < addresses; ++i) addresses_.push_back("10.0.0." + std::to_string(i + 1) + ":6881");
  }
  PlacesRig(Places::Options rules, std::vector<std::string> addresses)
      : PlacesRig(rules, [](auto, const std::string&, std::size_t) {}, 0) {
    addresses_ = std::move(addresses);
  }
  ~PlacesRig() {
    Stop();
    common::testing::OnLoop([] {});  // the dialer's stop has run
  }

  // STEP 6's first `early` attempts, before the places have the pool.
  void DialEarly(std::size_t early) {
    early_ = early;
    common::testing::OnLoop([&] {
      for (std::size_t i = 0; i < early; ++i) ASSERT_TRUE(dialer_->Dial(i, addresses_[i]));
    });
  }
  void HandOver() {
    common::testing::OnLoop([&] { places_.SetPeerSource(std::make_unique<PeerPool>(addresses_, early_), dialer_); });
  }
  // Answers the dial made `n`th, and lets its report run.
  void Answer(std::size_t n, DialAnswer answer) {
    common::testing::OnLoop([&] { dials_.at(n).done(std::move(answer)); });
  }
  std::size_t Dials() {
    return common::testing::OnLoop([&] { return dials_.size(); });
  }
  std::vector<std::string> Dialled() {
    return common::testing::OnLoop([&] {
      std::vector<std::string> out;
      for (const Pending& p : dials_) out.push_back(p.address);
      return out;
    });
  }
  // A connected peer in a place; on the loop.
  void Hold(std::shared_ptr<peer::Connection> conn) {
    scheduler_.AddPeer(std::make_shared<PeerRecord>(std::move(conn), "held", std::nullopt), true);
  }
  void Tick() {
    common::testing::OnLoop([&] { places_.Tick(); });
  }
  // As the download's stop does it.
  void Stop() { stop_.request_stop(); }

  Scheduler& scheduler() { return scheduler_; }
  Places& places() { return places_; }

 private:
  struct Pending {
    std::string address;
    DialDone done;
  };
  std::unique_ptr<pieces::Manager> manager_;
  Scheduler scheduler_;
  std::stop_source stop_;
  Places places_;
  std::vector<std::string> addresses_;
  std::size_t early_ = 0;
  std::vector<Pending> dials_;  // the loop's
  const std::shared_ptr<Dialer> dialer_;
};

// A dial connects only after the download stopped: nothing is left to stop
// it later, so it is stopped then.
TEST(PlacesDials, ConnectedAfterTheStopIsStopped) {
  const auto conn = peer::IdleConnection();
  Places::Options rules;
  rules.MaxPeers = 1;
  rules.UselessGivesWayAfter = 0s;  // the held peer, with nothing we lack, gives way at once
  PlacesRig rig(rules, [](auto, const std::string&, std::size_t) { ADD_FAILURE() << "adopted after the stop"; }, 1);
  rig.HandOver();
  common::testing::OnLoop([&] { rig.Hold(peer::IdleConnection()); });
  rig.Tick();
  ASSERT_EQ(rig.Dials(), 1u) << "nothing was dialled";
  rig.Stop();
  rig.Answer(0, conn);
  EXPECT_TRUE(common::testing::OnLoop([&] { return conn->IsStopped(); }));
}

// A dial is counted from its start until its connection is a peer: a tick
// meanwhile never dials past the cap.
TEST(PlacesDials, DialIsCountedUntilItIsAdopted) {
  Places::Options rules;
  rules.MaxPeers = 1;
  rules.MaxConnections = 1;
  PlacesRig* self = nullptr;
  PlacesRig rig(
      rules, [&](std::shared_ptr<peer::Connection> conn, const std::string&, std::size_t) { self->Hold(std::move(conn)); },
      2);
  self = &rig;
  rig.HandOver();
  rig.Tick();
  rig.Tick();
  EXPECT_EQ(rig.Dials(), 1u);
  rig.Answer(0, peer::IdleConnection());
  rig.Tick();
  EXPECT_EQ(rig.Dials(), 1u);
  EXPECT_EQ(common::testing::OnLoop([&] { return rig.scheduler().Holding(); }), 1u);
  rig.Stop();
  common::testing::OnLoop([&] {
    for (const auto& p : rig.scheduler().Peers()) p->conn->Stop();
  });
}

// STEP 6's attempts still out when the download starts report to the same
// dialer: a connection, before or after the hand-over, is adopted by the
// places; a failure goes back to the pool unsaid, as STEP 6 has printed
// its last line, while one of the places' own dials is told.
TEST(PlacesDials, EarlyDialsReportToThePlaces) {
  struct Case {
    const char* name;
    bool beforeHandOver;
    bool connects;
  };
  for (const Case& c : {Case{"connected before the hand-over", true, true},
                        Case{"connected after it", false, true},
                        Case{"failed before it", true, false},
                        Case{"failed after it", false, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::size_t>> adopted;
    Places::Options rules;
    rules.MaxConnections = 1;  // the early dial fills the cap: the places dial only once it failed
    const auto conn = peer::IdleConnection();
    std::string out;
    common::SetOutForTesting([&](std::string_view text) { out.append(text); });
    {
      PlacesRig* self = nullptr;
      PlacesRig rig(
          rules,
          [&](std::shared_ptr<peer::Connection> conn, const std::string& address, std::size_t index) {
            adopted.emplace_back(address, index);
            self->Hold(std::move(conn));
          },
          2);
      self = &rig;
      rig.DialEarly(1);
      const auto answer = [&] {
        rig.Answer(0, c.connects ? PlacesRig::DialAnswer(conn) : PlacesRig::DialAnswer(common::Error("refused")));
      };
      if (c.beforeHandOver) answer();
      rig.HandOver();
      if (!c.beforeHandOver) answer();
      rig.Tick();
      if (c.connects) {
        EXPECT_EQ(adopted, (std::vector<std::pair<std::string, std::size_t>>{{"10.0.0.1:6881", 0}}));
        EXPECT_EQ(rig.Dials(), 1u) << "dialled past the cap";
      } else {
        EXPECT_TRUE(adopted.empty());
        ASSERT_EQ(rig.Dials(), 2u) << "the next address was not dialled";
        rig.Answer(1, common::Error("refused"));
      }
      rig.Stop();
      common::testing::OnLoop([&] {
        for (const auto& p : rig.scheduler().Peers()) p->conn->Stop();
      });
    }
    common::SetOutForTesting(nullptr);
    EXPECT_EQ(out.find("Could not connect to 10.0.0.1"), std::string::npos) << out;
    EXPECT_EQ(out.find("Could not connect to 10.0.0.2") != std::string::npos, !c.connects) << out;
  }
}

// A waiting peer that unchokes us and whose connection stays quiet is let
// go once the bound has passed, quietly, as it only waited: its connection
// ends.
TEST(PlacesDials, AQuietWaitingPeerIsLetGo) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const auto conn = peer::NewConnection(std::make_shared<peer::Socket>(fds[0]), common::Bytes20{});
  Places::Options rules;
  rules.SilentLeavesAfter = 100ms;
  PlacesRig rig(rules, [](auto, const std::string&, std::size_t) {}, 0);
  rig.HandOver();
  ::testing::internal::CaptureStdout();
  common::testing::OnLoop([&] {
    conn->Start();
    rig.scheduler().AddPeer(std::make_shared<PeerRecord>(conn, "quiet", std::nullopt), false);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (std::optional<std::chrono::steady_clock::time_point> quiet;
       !(quiet = common::testing::OnLoop([&] { return conn->QuietSince(); })) ||
       std::chrono::steady_clock::now() - *quiet < rules.SilentLeavesAfter;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the connection never waited";
    std::this_thread::sleep_for(1ms);
  }
  rig.Tick();
  EXPECT_TRUE(common::testing::OnLoop([&] { return conn->IsStopped(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("sent nothing"), std::string::npos);
  rig.Stop();
  conn->Stop();
  ::close(fds[1]);
}

// A tracker may list our own address: once a connected peer's extension
// handshake names it, with the port we announce, it is never dialled.
TEST(PlacesDials, OurOwnAddressIsNotDialled) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const auto conn = peer::NewConnection(std::make_shared<peer::Socket>(fds[0]), common::Bytes20{},
                                        {.Extensions = true});
  conn->RemoteBits[peer::kExtensionProtocolByte] |= peer::kExtensionProtocolBit;
  // Its extension handshake: yourip 192.0.2.7.
  const std::string dict = std::string("d6:yourip4:") + std::string{'\xc0', '\x00', '\x02', '\x07'} + "e";
  std::string frame = {0, 0, 0, static_cast<char>(dict.size() + 2), static_cast<char>(peer::MsgExtended), 0};
  frame += dict;
  ASSERT_EQ(::write(fds[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  Places::Options rules;
  rules.OurPort = 6881;
  rules.MaxPeers = 1;
  rules.MaxConnections = 5;
  PlacesRig rig(rules, {"192.0.2.7:6881", "192.0.2.7:7000", "10.0.0.1:6881"});
  rig.HandOver();
  common::testing::OnLoop([&] {
    conn->Start();
    rig.Hold(conn);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!common::testing::OnLoop([&] { return conn->ReportedAddress(); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the extension handshake was never read";
    std::this_thread::sleep_for(1ms);
  }
  ::testing::internal::CaptureStdout();
  rig.Tick();
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rig.Dialled(), (std::vector<std::string>{"192.0.2.7:7000", "10.0.0.1:6881"}));
  rig.Stop();
  conn->Stop();
  ::close(fds[1]);
}

}  // namespace
}  // namespace torrent
