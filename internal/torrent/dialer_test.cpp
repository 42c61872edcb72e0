#include "internal/torrent/dialer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/console.hpp"
#include "internal/common/test_util.hpp"
#include "internal/peer/testing.hpp"

namespace torrent {
namespace {

using namespace std::chrono_literals;
using common::testing::OnLoop;
using Answer = common::Result<std::shared_ptr<peer::Connection>>;

// A dialer whose dials the test answers; the dialer is the loop's.
struct Rig {
  struct Pending {
    std::string address;
    std::stop_token stop;
    DialDone done;
  };
  std::vector<Pending> dials;  // the loop's
  std::optional<Answer> atOnce;  // the next dial answers from within the call
  std::shared_ptr<Dialer> dialer;

  explicit Rig(std::size_t maxAtOnce)
      : dialer(std::make_shared<Dialer>(
            [this](const std::string& address, std::stop_token stop, DialDone done) {
              if (atOnce) {
                Answer a = std::move(*atOnce);
                atOnce.reset();
                return done(std::move(a));
              }
              dials.push_back({address, stop, std::move(done)});
            },
            maxAtOnce)) {}

  bool Dial(std::size_t index) {
    return OnLoop([&] { return dialer->Dial(index, "10.0.0." + std::to_string(index + 1) + ":6881"); });
  }
  // Answers the dial made `n`th; its report, posted meanwhile, has run
  // when OnLoop returns.
  void Reply(std::size_t n, Answer a) {
    OnLoop([&] { dials.at(n).done(std::move(a)); });
  }
};

// Before the download takes them, results wait in the order they came (one
// answered from within its dial included, which still reports later); from
// then on, those waiting first, each goes to the download as it comes.
TEST(Dialer, ResultsWaitUntilTheDownloadTakesThem) {
  Rig rig(15);
  rig.atOnce = Answer(common::Error("invalid IP address"));
  ASSERT_TRUE(OnLoop([&] {
    const bool dialled = rig.dialer->Dial(7, "bad");
    return dialled && rig.dialer->InFlight() == 1;  // not reported from within the call
  }));
  ASSERT_TRUE(rig.Dial(0));
  ASSERT_TRUE(rig.Dial(1));
  const auto conn = peer::IdleConnection();
  rig.Reply(1, conn);
  rig.Reply(0, common::Error("refused"));
  EXPECT_EQ(rig.dialer->Results().Size(), 3u);

  std::vector<DialResult> got;
  OnLoop([&] { rig.dialer->ReportTo([&](DialResult r) { got.push_back(std::move(r)); }); });
  EXPECT_EQ(rig.dialer->Results().Size(), 0u);
  ASSERT_TRUE(rig.Dial(2));
  rig.Reply(2, common::Error("refused"));
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::size_t> order{got[0].index, got[1].index, got[2].index, got[3].index};
  EXPECT_EQ(order, (std::vector<std::size_t>{7, 1, 0, 2}));
  EXPECT_EQ(got[1].conn, conn);
  EXPECT_EQ(got[1].addr, "10.0.0.2:6881");
  EXPECT_TRUE(got[0].err && got[2].err && got[3].err);
  EXPECT_TRUE(got[0].early && got[1].early && got[2].early);
  EXPECT_FALSE(got[3].early) << "dialled after the hand-over";
  EXPECT_EQ(OnLoop([&] { return rig.dialer->InFlight(); }), 0u);
}

// An address being dialled is not dialled twice, nor beyond the limit, nor
// once stopped.
TEST(Dialer, RefusesWhatItCannotDial) {
  Rig rig(2);
  EXPECT_TRUE(rig.Dial(0));
  EXPECT_FALSE(rig.Dial(0)) << "dialled twice";
  EXPECT_TRUE(rig.Dial(1));
  EXPECT_FALSE(rig.Dial(2)) << "past the limit";
  rig.Reply(0, common::Error("refused"));
  EXPECT_TRUE(rig.Dial(2)) << "a dial that reported still counted";
  OnLoop([&] { rig.dialer->Stop(); });
  rig.Reply(1, common::Error("refused"));
  EXPECT_FALSE(rig.Dial(3)) << "dialled once stopped";
}

// The stop cancels every dial in flight. Before the hand-over a connection
// that comes after it is stopped, as nothing else would stop it; after, what
// reports still reaches the download, which lets the sink go once the last
// dial has reported.
TEST(Dialer, StopCancelsEveryDialInFlight) {
  for (const bool handedOver : {false, true}) {
    SCOPED_TRACE(handedOver ? "handed over" : "before the hand-over");
    Rig rig(15);
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(rig.Dial(i));
    std::vector<DialResult> got;
    auto sinkAlive = std::make_shared<int>(0);
    const std::weak_ptr<int> sinkHeld = sinkAlive;
    if (handedOver) {
      OnLoop([&, held = std::move(sinkAlive)] {
        rig.dialer->ReportTo([&, held](DialResult r) { got.push_back(std::move(r)); });
      });
    }
    sinkAlive.reset();
    OnLoop([&] { rig.dialer->Stop(); });
    for (const auto& d : rig.dials) EXPECT_TRUE(d.stop.stop_requested()) << d.address;
    const auto conn = peer::IdleConnection();
    rig.Reply(0, conn);
    rig.Reply(1, common::Error("operation cancelled"));
    EXPECT_EQ(OnLoop([&] { return rig.dialer->InFlight(); }), 1u);
    if (handedOver) {
      EXPECT_FALSE(sinkHeld.expired()) << "let go with a dial still out";
      EXPECT_EQ(got.size(), 2u);
    } else {
      EXPECT_TRUE(OnLoop([&] { return conn->IsStopped(); }));
      EXPECT_EQ(rig.dialer->Results().Size(), 1u) << "only the failure waits";
    }
    rig.Reply(2, common::Error("operation cancelled"));
    EXPECT_TRUE(sinkHeld.expired()) << "the sink outlived the last dial";
    OnLoop([&] { conn->Stop(); });
  }
}

// STEP 6's batches on a fake clock: each address reports `after` its dial,
// or never.
struct Reply {
  std::optional<std::chrono::milliseconds> after;
  bool connects = false;
};
Reply fails(std::chrono::milliseconds after) { return {after, false}; }
Reply connects(std::chrono::milliseconds after) { return {after, true}; }
Reply silent() { return {}; }

struct BatchCase {
  const char* name;
  std::vector<Reply> addresses;
  std::string lines;  // STEP 6's, in order
  int connected = 0;
  std::size_t outstanding = 0;  // attempts handed over to the download
  std::chrono::milliseconds ends{};  // since the first batch
};

std::vector<Reply> repeat(std::size_t n, Reply r, std::vector<Reply> then = {}) {
  std::vector<Reply> out(n, r);
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

std::string address(std::size_t i) { return "10.0.0." + std::to_string(i + 1) + ":6881"; }
std::string lines(const std::string& what, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    out += what == "ok" ? "   ✅ Connected to " + address(i) + "\n" : "   ❌ " + address(i) + ": refused\n";
  }
  return out;
}
const std::string kFirst15 = "   🚀 Attempting 15 peers in parallel (timeout: 10s)...\n";

TEST(FirstBatches, EachBatchByItsRules) {
  const std::vector<BatchCase> cases = {
      {"a batch that connects: enough peers end the wait",
       repeat(1, fails(50ms), repeat(19, connects(100ms))),
       kFirst15 + lines("no", 0, 1) + lines("ok", 1, 6), 5, 9, 100ms},
      {"all fail: every address was tried", repeat(3, fails(200ms)),
       "   🚀 Attempting 3 peers in parallel (timeout: 10s)...\n" + lines("no", 0, 3), 0, 0, 200ms},
      {"all of a batch fail: the next follows at once", repeat(17, fails(200ms)),
       kFirst15 + lines("no", 0, 15) + "   🚀 Attempting 2 more peers in parallel (timeout: 10s)...\n" +
           lines("no", 15, 17),
       0, 0, 400ms},
      {"slow silent addresses, then a good one, the 16th",
       repeat(15, fails(19500ms), {connects(50ms)}),
       kFirst15 + lines("no", 0, 15) + "   🚀 Attempting 1 more peers in parallel (timeout: 10s)...\n" +
           lines("ok", 15, 16),
       1, 0, 19550ms},
      {"silent past every limit: the wait ends", repeat(15, silent(), {connects(50ms)}),
       kFirst15 + "   ⏰ Connection timeout reached\n", 0, 15, 25000ms},
      {"one connected: slow ones are not waited for past the batch's time",
       repeat(1, connects(1000ms), repeat(14, silent())),
       kFirst15 + lines("ok", 0, 1) + "   ⏰ Connection timeout reached\n", 1, 14, 15000ms},
  };
  using Clock = FirstBatches::Clock;
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    common::SetOutForTesting([&](std::string_view text) { out.append(text); });
    const Clock::time_point start = Clock::time_point{} + 1h;
    Clock::time_point now = start;
    FirstBatches batches(c.addresses.size(), {});
    std::map<std::size_t, Clock::time_point> dialled;
    std::set<std::size_t> reported;
    for (std::size_t i : batches.Begin(now)) dialled[i] = now;
    while (!batches.Done()) {
      std::optional<std::pair<Clock::time_point, std::size_t>> next;
      for (const auto& [i, at] : dialled) {
        const Reply& r = c.addresses[i];
        if (reported.contains(i) || !r.after) continue;
        if (!next || at + *r.after < next->first) next.emplace(at + *r.after, i);
      }
      if (!next || next->first > batches.Deadline()) {
        now = batches.Deadline();
        batches.Expire();
        continue;
      }
      now = next->first;
      const std::size_t i = next->second;
      reported.insert(i);
      DialResult r{nullptr, address(i), std::nullopt, i, true};
      if (!c.addresses[i].connects) r.err = common::Error("refused");
      batches.Report(r);
      for (std::size_t j : batches.NextBatch(now)) dialled[j] = now;
    }
    common::SetOutForTesting(nullptr);
    EXPECT_EQ(out, c.lines);
    EXPECT_EQ(batches.Connected(), c.connected);
    EXPECT_EQ(batches.Outstanding(), c.outstanding);
    EXPECT_EQ(now - start, c.ends);
  }
}

}  // namespace
}  // namespace torrent
