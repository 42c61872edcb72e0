#include "internal/torrent/scheduler.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/test_util.hpp"
#include "internal/peer/connection.hpp"
#include "internal/peer/test_util.hpp"
#include "internal/peer/testing.hpp"
#include "internal/torrent/test_util.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace torrent {
// Read what only the scheduler keeps, on the loop.
struct PeerRecordProbe {
  static std::size_t Cancelled(const PeerRecord& p) { return p.state_.cancelled.size(); }
  // As if its blocks had come at this rate.
  static void SetRate(PeerRecord& p, double blocksPerSecond) { p.state_.blocksPerSecond = blocksPerSecond; }
};
struct SchedulerProbe {
  // The peer's requests out, as (piece, begin), oldest first.
  static std::vector<std::pair<int64_t, int64_t>> Asked(const Scheduler& s, const PeerRecord& p) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& r : RequestTableProbe::All(s.asks_)) {
      if (r.peer == p.id) out.emplace_back(r.piece, r.begin);
    }
    return out;
  }
  static int Askers(const Scheduler& s, int64_t piece, int64_t begin) {
    return RequestTableProbe::Askers(s.asks_, piece, begin);
  }
  static const PeerRecord* Owner(Scheduler& s, int64_t piece) { return s.ownerOf(piece); }
  // The peer's oldest request out.
  static std::optional<RequestTable::Request> Oldest(const Scheduler& s, const PeerRecord& p) {
    for (const auto& r : RequestTableProbe::All(s.asks_)) {
      if (r.peer == p.id) return r;
    }
    return std::nullopt;
  }
  // What the peers' connections say of their extensions, scripted: their
  // own read them off a handshake the test's raw peers do not make.
  static auto& Remote(Scheduler& s) { return s.remote_; }
  // The peer rejects our request for the block, as its reader reports.
  static void Reject(Scheduler& s, PeerRecord& p, int64_t piece, int64_t begin) {
    s.rejected(p, {piece, begin, pieces::kBlockSize});
  }
  // The piece's missing blocks that nobody is asked for (its missing mask's layout).
  static std::vector<uint64_t> Unasked(const Scheduler& s, pieces::Manager& m, int64_t piece) {
    std::vector<uint64_t> mask;
    m.CopyMissingMask(piece, mask);
    s.asks_.ClearAsked(piece, mask);
    return mask;
  }
};
}  // namespace torrent

namespace {

using common::testing::OnLoop;
using torrent::SchedulerProbe;

constexpr int64_t kPieceLength = 32768;  // two blocks per piece

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

// A peer over one end of a socket pair, its remote end played by the test
// with raw frames; for the scheduler on its own.
class RawPeer {
 public:
  // sendBuffer: the local end's, in bytes (0: the system's).
  RawPeer(int64_t pieces, int sendBuffer = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (sendBuffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    remote_ = fds[1];
    conn = peer::NewConnection(std::make_shared<peer::Socket>(fds[0]), common::Bytes20{}, {.NumPieces = pieces});
    conn->Start();
    record = std::make_shared<torrent::PeerRecord>(conn, "raw", std::nullopt);
  }
  ~RawPeer() {
    conn->Stop();
    ::close(remote_);
  }
  // Sends a bitfield of the pieces it has (all by default) and waits until
  // the connection has seen it.
  void Bitfield(int64_t pieces, const std::set<int64_t>& has = {}) {
    peer::testing::Bytes bits(static_cast<std::size_t>((pieces + 7) / 8), 0);
    for (int64_t i = 0; i < pieces; ++i) {
      if (has.empty() || has.contains(i)) bits[static_cast<std::size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    send(peer::testing::Frame(5, bits));
    waitFor([&] { return !conn->GetBitfield().empty(); });
  }
  // The bitfield, then an unchoke.
  void Unchoke(int64_t pieces, const std::set<int64_t>& has = {}) {
    Bitfield(pieces, has);
    Choke(false);
  }
  void Have(int64_t piece) {
    send(peer::testing::Frame(4, peer::testing::U32(static_cast<uint32_t>(piece))));
    waitFor([&] { return conn->HasPiece(piece); });
  }
  void Choke(bool choked) {
    send(peer::testing::Frame(choked ? 0 : 1));
    waitFor([&] { return conn->IsChoked() == choked; });
  }
  // Sends the block and waits for the connection to queue it.
  peer::PieceData Answer(int64_t piece, int64_t begin) {
    send(peer::testing::PieceFrame(static_cast<uint32_t>(piece), static_cast<uint32_t>(begin), pieces::kBlockSize));
    peer::PieceData block;
    EXPECT_EQ(conn->GetPieceData().Receive(block, {}), common::RecvStatus::Item);
    return block;
  }
  // The frames of that id our side has sent so far, as (piece, begin), in order.
  std::vector<std::pair<int64_t, int64_t>> Sent(uint8_t id) {
    std::vector<std::pair<int64_t, int64_t>> out;
    peer::testing::Remote remote(::dup(remote_));
    // What our writer has queued by now is on the socket once the loop has
    // run past it.
    common::testing::OnLoop([] {});
    while (auto frame = remote.ReadFrame(std::chrono::milliseconds(50))) {
      read_.push_back(*frame);
    }
    for (const auto& f : read_) {
      if (f.size() >= 13 && f[4] == id) out.emplace_back(be32(f, 5), be32(f, 9));
    }
    return out;
  }
  int remote() const { return remote_; }

  std::shared_ptr<peer::Connection> conn;
  std::shared_ptr<torrent::PeerRecord> record;

 private:
  static int64_t be32(const peer::testing::Bytes& b, std::size_t at) {
    return int64_t{b[at]} << 24 | int64_t{b[at + 1]} << 16 | int64_t{b[at + 2]} << 8 | int64_t{b[at + 3]};
  }
  // The connection reads on the loop: each look at it is a turn of the loop.
  template <typename Seen>
  void waitFor(Seen seen) {
    for (int i = 0; i < 100000 && !common::testing::OnLoop(seen); ++i) std::this_thread::yield();
  }
  void send(const peer::testing::Bytes& b) { EXPECT_EQ(::write(remote_, b.data(), b.size()), ssize_t(b.size())); }
  int remote_ = -1;
  std::vector<peer::testing::Bytes> read_;  // every frame read from our side
};

std::unique_ptr<pieces::Manager> emptyManager(int64_t pieces, int64_t pieceLength, const fs::path& dir) {
  return pieces::NewManager(std::vector<common::Bytes20>(static_cast<std::size_t>(pieces)), pieceLength,
                            pieces * pieceLength, {{"data.bin", pieces * pieceLength, 0}}, dir.string());
}

// The connection refuses requests once its queue is full (the remote reads
// nothing): a piece that got no request is not kept from the others.
TEST(SchedulerRefusals, APieceWithoutARequestIsNotKept) {
  constexpr int64_t kPieces = 4, kBig = int64_t{8} << 20;  // 512 blocks each
  auto manager = emptyManager(kPieces, kBig, fs::temp_directory_path());
  torrent::Scheduler scheduler(*manager, {.MaxRequestsPerPeer = 1000});
  RawPeer p(kPieces, 4096);
  p.Unchoke(kPieces);
  // Told first, as its reader would before the requests go out: sent after
  // them, the interest would wait behind a write the remote never reads.
  ASSERT_TRUE(OnLoop([&] { return p.conn->SendInterested(); }));
  OnLoop([&] {
    scheduler.AddPeer(p.record, true);
    scheduler.OnAvailabilityChanged(*p.record);
    ASSERT_EQ(manager->GetPendingPieces().size(), 1u);  // the one whose requests went out
    // The blocks whose requests were refused are not recorded as asked:
    // they are still to be asked for, of anyone.
    std::vector<uint64_t> missing;
    const int64_t piece = manager->GetPendingPieces().front();
    manager->CopyMissingMask(piece, missing);
    const std::vector<uint64_t> unasked = SchedulerProbe::Unasked(scheduler, *manager, piece);
    EXPECT_NE(unasked, std::vector<uint64_t>(missing.size(), 0));
    EXPECT_NE(unasked, missing);
    scheduler.RemovePeer(*p.record);
    // Withdrawn, its requests are on record no more.
    for (int64_t i = 0; i < kPieces; ++i) {
      manager->CopyMissingMask(i, missing);
      EXPECT_EQ(SchedulerProbe::Unasked(scheduler, *manager, i), missing) << "piece " << i;
    }
  });
}

// A peer being let go for being slow is then found to have spoiled pieces:
// it leaves as banned all the same, so that its address is never dialled
// again.
TEST(SchedulerVerdicts, PeerLeavingForAnotherReasonIsBannedAllTheSame) {
  auto manager = emptyManager(4, kPieceLength, fs::temp_directory_path());
  torrent::Scheduler scheduler(*manager, {.MaxFailedPieces = 2});
  RawPeer p(4);
  OnLoop([&] {
    scheduler.AddPeer(p.record, true);
    ASSERT_TRUE(scheduler.MarkLeaving(*p.record, torrent::Leave::Slow));
    const pieces::SenderId from[] = {p.record->id};
    EXPECT_TRUE(scheduler.OnPieceFinished(0, from, false).empty());
    const auto banned = scheduler.OnPieceFinished(1, from, false);
    ASSERT_EQ(banned.size(), 1u);
    EXPECT_EQ(banned[0].first, p.record);
    EXPECT_EQ(banned[0].second, 2);
    EXPECT_EQ(scheduler.RemovePeer(*p.record).Why, torrent::Leave::Banned);
  });
}

// Whom a failed piece counts against: the one peer that sent all of it. Of
// several senders one may be honest (its piece released half-done and
// finished by a liar): neither is blamed, and the piece's retry, from one
// peer, counts against that one.
TEST(SchedulerVerdicts, OnlyALoneSenderIsBlamed) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::vector<int>>> failed;  // piece, its senders (peers 0 and 1)
    std::vector<int> banned;                                   // in the order they went
  };
  const Case cases[] = {
      {"LoneSenderThreeTimes", {{0, {0}}, {1, {0}}, {2, {0}}}, {0}},
      {"TwoSendersBlameNeither", {{0, {0, 1}}, {1, {0, 1}}, {2, {0, 1}}, {3, {0, 1}}}, {}},
      {"RetryFromOnePeerCountsAgainstIt", {{0, {0, 1}}, {0, {1}}, {1, {0, 1}}, {1, {1}}, {2, {1}}}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = emptyManager(4, kPieceLength, fs::temp_directory_path());
    torrent::Scheduler scheduler(*manager, {.MaxFailedPieces = 3});
    RawPeer peers[2] = {RawPeer(4), RawPeer(4)};
    std::vector<int> banned;
    OnLoop([&] {
      for (auto& p : peers) scheduler.AddPeer(p.record, true);
      for (const auto& [piece, who] : c.failed) {
        std::vector<pieces::SenderId> from;
        for (int i : who) from.push_back(peers[i].record->id);
        std::sort(from.begin(), from.end());
        for (const auto& [peer, failed] : scheduler.OnPieceFinished(piece, from, false)) {
          banned.push_back(peer == peers[0].record ? 0 : 1);
          EXPECT_EQ(failed, 3);
        }
      }
    });
    EXPECT_EQ(banned, c.banned);
  }
}

// A piece that failed with two senders comes whole from one peer: the other
// asks for none of its blocks, not even near the end, and when its peer
// chokes us the blocks it stored go with it. Its verdict comes after its
// reset: an attempt begun since starts again.
TEST(SchedulerVerdicts, PieceOfTwoSendersIsFetchedFromOnePeer) {
  auto manager = emptyManager(1, kPieceLength, fs::temp_directory_path());  // two blocks: endgame at once
  torrent::Scheduler scheduler(*manager, {});
  RawPeer a(1), b(1);
  OnLoop([&] {
    for (RawPeer* p : {&a, &b}) scheduler.AddPeer(p->record, true);
  });
  a.Unchoke(1);
  OnLoop([&] { scheduler.OnAvailabilityChanged(*a.record); });  // takes the piece, both blocks
  b.Unchoke(1);
  OnLoop([&] { scheduler.OnAvailabilityChanged(*b.record); });  // endgame: asks for both too
  const auto askedOnce = [&] {
    for (const int64_t begin : {int64_t{0}, pieces::kBlockSize}) {
      EXPECT_EQ(OnLoop([&] { return SchedulerProbe::Askers(scheduler, 0, begin); }), 1) << begin;
    }
  };
  std::vector<pieces::SenderId> from{a.record->id, b.record->id};
  std::sort(from.begin(), from.end());
  EXPECT_TRUE(OnLoop([&] { return scheduler.OnPieceFinished(0, from, false); }).empty());
  askedOnce();
  peer::PieceData block = a.Answer(0, 0);
  EXPECT_FALSE(OnLoop([&] { return scheduler.TakeBlock(*a.record, block); }).completed);
  a.Choke(true);
  OnLoop([&] { scheduler.OnAvailabilityChanged(*a.record); });
  // Now b's alone, and whole: a is choking and asks for nothing.
  EXPECT_TRUE(OnLoop([&] { return scheduler.OwnerOf(0); }));
  EXPECT_EQ(manager->GetMissingBlocks(0).size(), 2u);
  askedOnce();
}

// Requests that will never be answered leave no record behind for good: a
// choke drops them all (the peer said so), and those we withdrew are kept
// only a few at a time, their late answers still dropped quietly.
TEST(SchedulerCancels, RecordOfDroppedRequestsStaysBounded) {
  struct Case {
    const char* name;
    bool choke;         // the peer chokes us (else we take its place back)
    std::size_t bound;  // withdrawn requests on record, at most
  };
  for (const Case& c : {Case{"Choke", true, 0}, Case{"PlaceTakenBack", false, 10}}) {
    SCOPED_TRACE(c.name);
    constexpr int64_t kPieces = 300;  // two blocks each
    auto manager = emptyManager(kPieces, kPieceLength, fs::temp_directory_path());
    torrent::Scheduler scheduler(*manager, {.MaxRequestsPerPeer = 5});
    RawPeer p(kPieces);
    p.Unchoke(kPieces);
    OnLoop([&] {
      scheduler.AddPeer(p.record, true);
      scheduler.OnAvailabilityChanged(*p.record);
    });
    std::vector<std::pair<int64_t, int64_t>> asked;
    std::size_t most = 0;
    const auto drop = [&] {
      // A request its connection's queue refused (its writer is slow under
      // load) is asked again by the next pass. What was sent is read, or
      // the small frames would fill the socket and hold the writer.
      for (int tries = 0; tries < 500; ++tries) {
        char sent[4096];
        while (::recv(p.remote(), sent, sizeof sent, MSG_DONTWAIT) > 0) {
        }
        asked = OnLoop([&] { return SchedulerProbe::Asked(scheduler, *p.record); });
        std::sort(asked.begin(), asked.end());
        if (asked.size() == 5) break;
        std::this_thread::sleep_for(2ms);
        OnLoop([&] { scheduler.RequestPass(); });
      }
      ASSERT_EQ(asked.size(), 5u);
      if (c.choke) {
        p.Choke(true);
        OnLoop([&] { scheduler.OnAvailabilityChanged(*p.record); });
      } else {
        ASSERT_TRUE(OnLoop([&] { return scheduler.Place(*p.record, false); }));
      }
      most = std::max(most, OnLoop([&] { return torrent::PeerRecordProbe::Cancelled(*p.record); }));
    };
    for (int round = 0; round < 100; ++round) {
      drop();
      // Their blocks came from elsewhere: the peer is asked for others next.
      const std::vector<uint8_t> data(pieces::kBlockSize, 0xab);
      for (const auto& [piece, begin] : asked) ASSERT_TRUE(manager->StoreBlock(piece, begin, data));
      if (c.choke) {
        p.Choke(false);
        OnLoop([&] { scheduler.OnAvailabilityChanged(*p.record); });
      } else {
        ASSERT_TRUE(OnLoop([&] { return scheduler.Place(*p.record, true); }));
      }
      most = std::max(most, OnLoop([&] { return torrent::PeerRecordProbe::Cancelled(*p.record); }));
    }
    EXPECT_LE(most, c.bound);
    if (c.choke) continue;
    // The answer to a request we withdrew is still no unrequested block.
    drop();
    ::testing::internal::CaptureStdout();
    peer::PieceData block = p.Answer(asked.back().first, asked.back().second);
    const torrent::Scheduler::Taken taken = OnLoop([&] { return scheduler.TakeBlock(*p.record, block); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(taken.completed);
    EXPECT_EQ(count(out, "sent a block we did not request"), 0u) << out;
    const auto missing = manager->GetMissingBlocks(asked.back().first);
    EXPECT_TRUE(std::any_of(missing.begin(), missing.end(),
                            [&](const pieces::Block& m) { return m.Begin == asked.back().second; }))
        << "the block was stored";
  }
}


// A scheduler on its own clock, moved by hand, with scripted peers placed
// from the start; every call to it is made on the loop.
class Swarm {
 public:
  Swarm(int64_t pieces, int64_t blocksPerPiece, int maxRequests, int peers, bool adaptive = false)
      : pieces_(pieces),
        manager_(emptyManager(pieces, blocksPerPiece * pieces::kBlockSize, fs::temp_directory_path())),
        scheduler_(*manager_,
                   {.MaxRequestsPerPeer = maxRequests, .Adaptive = adaptive, .Now = [this] { return now_; }}) {
    for (int i = 0; i < peers; ++i) peers_.push_back(std::make_unique<RawPeer>(pieces));
    OnLoop([&] {
      for (const auto& p : peers_) scheduler_.AddPeer(p->record, true);
    });
  }
  ~Swarm() {
    for (const auto& p : peers_) OnLoop([&] { scheduler_.RemovePeer(*p->record); });
  }

  RawPeer& peer(int i) { return *peers_[static_cast<std::size_t>(i)]; }
  // What the peer's connection showed, told to the scheduler as its reader would.
  void Changed(int i) {
    OnLoop([&] { scheduler_.OnAvailabilityChanged(*peer(i).record); });
  }
  void Unchoke(int i, const std::set<int64_t>& has = {}) {
    peer(i).Unchoke(pieces_, has);
    Changed(i);
  }
  void Have(int i, int64_t piece) {
    peer(i).Have(piece);
    Changed(i);
  }
  torrent::Scheduler::Taken Answer(int i, int64_t piece, int64_t block) {
    peer::PieceData data = peer(i).Answer(piece, block * pieces::kBlockSize);
    return OnLoop([&] { return scheduler_.TakeBlock(*peer(i).record, data); });
  }
  // A web seed stores the block, as the download's seeds do, and tells the
  // scheduler. True when it completed the piece.
  bool SeedStores(int64_t piece, int64_t block) {
    return OnLoop([&] {
      const std::vector<uint8_t> bytes(pieces::kBlockSize);
      auto stored = manager_->StoreBlock(piece, block * pieces::kBlockSize, bytes, kSeed);
      EXPECT_TRUE(stored && stored->Fresh);
      const bool completed = stored && stored->Completed;
      scheduler_.OnSeedStored(piece, block * pieces::kBlockSize, completed);
      return completed;
    });
  }
  int64_t PieceForSeed(std::set<int64_t> held) {
    return OnLoop([&] { return scheduler_.PieceForSeed([&](int64_t p) { return held.contains(p); }); });
  }
  void SetRate(int i, double blocksPerSecond) {
    OnLoop([&] { torrent::PeerRecordProbe::SetRate(*peer(i).record, blocksPerSecond); });
  }
  void Later(std::chrono::steady_clock::duration by) { now_ += by; }
  std::chrono::steady_clock::time_point Now() const { return now_; }
  torrent::Scheduler& scheduler() { return scheduler_; }
  // The peers' connections (all of them) speak the fast extension, allow
  // these pieces while choking and queue this many requests.
  void Script(bool fast, std::set<int64_t> allowed = {}, int requestLimit = peer::kDefaultRemoteRequestLimit) {
    OnLoop([&] {
      auto& remote = SchedulerProbe::Remote(scheduler_);
      remote.fast = [fast](const peer::Connection&) { return fast; };
      remote.allowedFast = [allowed](const peer::Connection&, int64_t piece) { return allowed.contains(piece); };
      remote.requestLimit = [requestLimit](const peer::Connection&) { return requestLimit; };
    });
  }
  void Reject(int i, int64_t piece, int64_t block) {
    OnLoop([&] { SchedulerProbe::Reject(scheduler_, *peer(i).record, piece, block * pieces::kBlockSize); });
  }
  void Pass() {
    OnLoop([&] { scheduler_.RequestPass(); });
  }
  // The peer's intake waits on our disk for a while (timed on the steady clock).
  void Stall(int i, std::chrono::milliseconds d) {
    OnLoop([&] { peer(i).record->clock.BeginStall(); });
    std::this_thread::sleep_for(d);
    OnLoop([&] { peer(i).record->clock.EndStall(); });
  }
  std::optional<torrent::PeerRate::Snapshot> Rate(int i) {
    return OnLoop([&] {
      for (const auto& v : scheduler_.Views()) {
        if (v.peer == peer(i).record) return std::optional(v.rate);
      }
      return std::optional<torrent::PeerRate::Snapshot>();
    });
  }
  std::optional<std::chrono::steady_clock::duration> RoundTrip(int i) {
    const auto rate = Rate(i);
    return rate ? rate->RoundTrip : std::nullopt;
  }
  void Timeouts(std::chrono::seconds after) {
    OnLoop([&] { scheduler_.HandleTimeouts(after); });
  }
  // Its requests out, as (piece, block), sorted.
  std::vector<std::pair<int64_t, int64_t>> Asked(int i) {
    auto asked = OnLoop([&] { return SchedulerProbe::Asked(scheduler_, *peer(i).record); });
    for (auto& a : asked) a.second /= pieces::kBlockSize;
    std::sort(asked.begin(), asked.end());
    return asked;
  }
  // The cancels its connection sent, as (piece, block).
  std::vector<std::pair<int64_t, int64_t>> Cancelled(int i) {
    auto sent = peer(i).Sent(8);
    for (auto& a : sent) a.second /= pieces::kBlockSize;
    return sent;
  }
  int Askers(int64_t piece, int64_t block) {
    return OnLoop([&] { return SchedulerProbe::Askers(scheduler_, piece, block * pieces::kBlockSize); });
  }
  // The peer the piece is assigned to (-1: none).
  int Owner(int64_t piece) {
    const torrent::PeerRecord* owner = OnLoop([&] { return SchedulerProbe::Owner(scheduler_, piece); });
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      if (peers_[i]->record.get() == owner) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  const int64_t pieces_;
  const pieces::SenderId kSeed = pieces::NextSenderId();
  std::unique_ptr<pieces::Manager> manager_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  torrent::Scheduler scheduler_;
  std::vector<std::unique_ptr<RawPeer>> peers_;
};

using Asks = std::vector<std::pair<int64_t, int64_t>>;  // (piece, block)

// A free slot asks first for a block of the peer's own piece, then takes a
// new piece, and only then asks for the unasked blocks of another's piece.
TEST(SchedulerFill, OwnPieceThenANewOneThenOthersBlocks) {
  struct Case {
    const char* name;
    int64_t pieces, blocks;
    int maxRequests, peers;
    std::function<void(Swarm&)> steps;
    std::vector<Asks> asked;  // per peer
  };
  const Case cases[] = {
      {"an answer frees a slot for its own piece, not a new one", 2, 4, 2, 1,
       [](Swarm& s) {
         s.Unchoke(0, {0});
         s.Have(0, 1);  // full: nothing asked yet
         s.Answer(0, 0, 0);
       },
       {{{0, 1}, {0, 2}}}},
      {"a piece whose blocks are all asked for leaves room for a new one", 2, 2, 3, 1,
       [](Swarm& s) {
         s.Unchoke(0, {0});
         s.Have(0, 1);
       },
       {{{0, 0}, {0, 1}, {1, 0}}}},
      {"with no piece left to take, another's unasked blocks", 1, 4, 2, 2,
       [](Swarm& s) {
         s.Unchoke(0);
         s.Unchoke(1);
       },
       {{{0, 0}, {0, 1}}, {{0, 2}, {0, 3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Swarm s(c.pieces, c.blocks, c.maxRequests, c.peers);
    c.steps(s);
    for (int i = 0; i < c.peers; ++i) EXPECT_EQ(s.Asked(i), c.asked[static_cast<std::size_t>(i)]) << "peer " << i;
  }
}

// Near the end a free slot asks for blocks already asked elsewhere; once one
// lands, the other requests for it are cancelled on the wire and their slots
// are free; the cancelled answer that comes all the same is dropped.
TEST(SchedulerEndgame, DuplicatesAreCancelledOnceTheBlockLands) {
  Swarm s(1, 2, 5, 2);
  s.Unchoke(0);
  s.Unchoke(1);
  EXPECT_EQ(s.Asked(1), (Asks{{0, 0}, {0, 1}}));
  EXPECT_EQ(s.Askers(0, 0), 2);
  EXPECT_FALSE(s.Answer(0, 0, 0).completed);
  EXPECT_EQ(s.Asked(1), (Asks{{0, 1}}));
  EXPECT_EQ(s.Cancelled(1), (Asks{{0, 0}}));
  EXPECT_FALSE(s.Answer(1, 0, 0).completed);  // too late: dropped
  EXPECT_EQ(s.Askers(0, 1), 2);
  EXPECT_TRUE(s.Answer(1, 0, 1).completed);
  EXPECT_EQ(s.Asked(0), Asks{});
  EXPECT_EQ(s.Cancelled(0), (Asks{{0, 1}}));
  EXPECT_EQ(s.Cancelled(1), (Asks{{0, 0}}));
}

// Near the end a slow peer takes no new piece that a much faster peer can
// fetch: it would come last. It still helps with the blocks of others'
// pieces, and takes pieces that no faster peer has.
TEST(SchedulerEndgame, ASlowPeerLeavesTheLastPiecesToFasterOnes) {
  struct Case {
    const char* name;
    double fast, slow;       // blocks per second (0: not measured)
    std::set<int64_t> fastHas;  // empty: every piece
    bool adaptive;
    bool slowTakesAPiece;
  };
  const Case cases[] = {
      {"a hundred times slower", 1000, 10, {}, true, false},
      {"as fast", 1000, 1000, {}, true, true},
      {"not measured yet", 1000, 0, {}, true, true},
      {"the faster one lacks the pieces", 1000, 10, {0}, true, true},
      {"without --fast", 1000, 10, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Swarm s(4, 4, 5, 2, c.adaptive);
    s.Script(false, {}, 250);
    s.SetRate(0, c.fast);
    s.SetRate(1, c.slow);
    s.Unchoke(0, c.fastHas);
    s.Unchoke(1);
    bool took = false;
    for (int64_t piece = 0; piece < 4; ++piece) took = took || s.Owner(piece) == 1;
    EXPECT_EQ(took, c.slowTakesAPiece);
    EXPECT_FALSE(s.Asked(1).empty()) << "the slow peer was left idle";
  }
}

// A web seed that takes over a peer's piece in the endgame: each block it
// stores cancels the peer's request for it and frees the slot, and once it
// completes the piece, the peer holds it no more. A seed is offered only a
// piece no seed holds.
TEST(SchedulerEndgame, AWebSeedTakesOverAPeersPiece) {
  Swarm s(1, 4, 2, 1);
  s.Unchoke(0);
  EXPECT_EQ(s.Asked(0), (Asks{{0, 0}, {0, 1}}));
  EXPECT_EQ(s.PieceForSeed({}), 0);
  EXPECT_EQ(s.PieceForSeed({0}), -1);
  EXPECT_FALSE(s.SeedStores(0, 0));
  EXPECT_EQ(s.Cancelled(0), (Asks{{0, 0}}));
  EXPECT_EQ(s.Asked(0), (Asks{{0, 1}, {0, 2}}));
  EXPECT_FALSE(s.SeedStores(0, 3));
  EXPECT_FALSE(s.SeedStores(0, 2));
  EXPECT_TRUE(s.SeedStores(0, 1));
  EXPECT_EQ(s.Asked(0), Asks{});
  EXPECT_EQ(s.Cancelled(0), (Asks{{0, 0}, {0, 2}, {0, 1}}));
  EXPECT_EQ(s.Owner(0), -1);
  EXPECT_EQ(s.PieceForSeed({}), -1);
}

// A wait on our disk between a request and its block says nothing of the
// peer's round trip: taken off its intake time, it would make the round
// trip look shorter than it is (and the peer's ceiling higher).
TEST(SchedulerRates, AWaitOnOurDiskIsNoRoundTrip) {
  Swarm s(2, 1, 1, 1);
  s.Unchoke(0);
  const Asks first = s.Asked(0);
  ASSERT_EQ(first.size(), 1u);
  s.Stall(0, 20ms);
  s.Answer(0, first[0].first, 0);
  EXPECT_FALSE(s.RoundTrip(0));
  const Asks second = s.Asked(0);  // asked after the wait
  ASSERT_EQ(second, (Asks{{1 - first[0].first, 0}}));
  s.Later(1s);
  s.Answer(0, second[0].first, 0);
  EXPECT_EQ(s.RoundTrip(0), std::chrono::steady_clock::duration(1s));
}

// A peer's requests withdrawn, by their time-out (on the scheduler's clock)
// or its choke, hand its piece to the other peer that has it. A peer whose
// request timed out is refused the piece while another unchoking peer has
// it, and given it back when none does.
TEST(SchedulerTimeouts, WithdrawnRequestsHandThePieceOn) {
  struct Case {
    const char* name;
    bool otherUnchokes;  // peer 1, which has the piece too
    bool choke;          // peer 0 chokes us (else its request times out)
    int owner;           // of the piece then
    Asks asked0, asked1, cancelled0;
  };
  const Case cases[] = {
      {"TimeOut", true, false, 1, {}, {{0, 0}}, {{0, 0}}},
      {"Choke", true, true, 1, {}, {{0, 0}}, {}},
      {"TimeOutWithNobodyElse", false, false, 0, {{0, 0}}, {}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second piece that neither has: the first is not the last, no endgame.
    Swarm s(2, 1, 1, 2);
    s.Unchoke(0, {0});
    ASSERT_EQ(s.Asked(0), (Asks{{0, 0}}));
    s.Later(5s);
    if (c.otherUnchokes) {
      s.Unchoke(1, {0});
    } else {
      s.peer(1).Bitfield(2, {0});
      s.Changed(1);
    }
    EXPECT_EQ(s.Asked(1), Asks{});
    s.Timeouts(10s);  // 5 s old: not yet
    ASSERT_EQ(s.Asked(0), (Asks{{0, 0}}));
    if (c.choke) {
      s.peer(0).Choke(true);
      s.Changed(0);
    } else {
      s.Later(6s);
      s.Timeouts(10s);
    }
    EXPECT_EQ(s.Owner(0), c.owner);
    EXPECT_EQ(s.Asked(0), c.asked0);
    EXPECT_EQ(s.Asked(1), c.asked1);
    EXPECT_EQ(s.Cancelled(0), c.cancelled0);
  }
}

// Sized to the peer, its requests grow from the floor while it delivers
// them all a round trip later, up to what its connection says it queues;
// a peer whose link holds them in a queue is asked for what it delivers
// over the round trip and the margin. Its one peer answers the oldest
// request a round trip after it was sent, one block per `gap` at most.
TEST(SchedulerCeiling, FollowsWhatThePeerCarries) {
  struct Case {
    const char* name;
    bool adaptive;
    int requestLimit;  // what its connection says it queues
    std::chrono::milliseconds gap;
    int least, most;  // requests out at the end
    std::chrono::milliseconds roundTrip = std::chrono::milliseconds(20);
    int steps = 400;
    int rampLeast = 0;  // requests out six round trips in
    int stallEvery = 0;  // our disk holds its intake up before every this many blocks
  };
  // 1 block / 10 ms is 1.6 MB/s: over 20 ms + the 250 ms margin, 27 blocks.
  const Case cases[] = {
      {"FixedWithoutAdaptive", false, 250, 0ms, 5, 5},
      {"GrowsToWhatItQueues", true, 250, 0ms, 250, 250},
      {"CappedByItsLimit", true, 40, 0ms, 40, 40},
      {"ALimitBelowTheFloor", true, 3, 0ms, 3, 3},
      {"ALinkThatQueuesThem", true, 250, 10ms, 25, 29, 20ms, 400},
      // A block that came across a wait on our disk tells no round trip,
      // but it was delivered all the same: the rate counts it.
      {"ALinkThatQueuesThemWhileOurDiskWaits", true, 250, 10ms, 25, 29, 20ms, 400, 0, 4},
      // 1 block / ms over 100 ms + the margin: it holds about 350, and must keep about
      // that many rather than swing between far more and far fewer.
      // Its first blocks come a round trip in; doubling per round trip
      // from there, it has 5 x 2^5 out six in.
      {"AFastLinkFarAway", true, 500, 1ms, 315, 385, 100ms, 3000, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Swarm s(c.steps / 16 + 64, 16, 5, 1, c.adaptive);
    s.Script(false, {}, c.requestLimit);
    s.Unchoke(0);
    const auto kRoundTrip = c.roundTrip;
    auto last = s.Now();
    // Requests out over the last fifth of the run: a ceiling that swings
    // shows as a range far wider than the link's.
    int fewest = INT32_MAX, most = 0;
    std::optional<int> early;
    const auto start = s.Now();
    for (int step = 0; step < c.steps; ++step) {
      // Its requests are read, or the small frames would fill the socket.
      char sent[4096];
      while (::recv(s.peer(0).remote(), sent, sizeof sent, MSG_DONTWAIT) > 0) {
      }
      const auto oldest = OnLoop([&] { return SchedulerProbe::Oldest(s.scheduler(), *s.peer(0).record); });
      ASSERT_TRUE(oldest) << "step " << step;
      last = std::max(last + c.gap, oldest->at.At + kRoundTrip);
      s.Later(last - s.Now());
      if (c.stallEvery > 0 && (step + 1) % c.stallEvery == 0) s.Stall(0, 0ms);
      s.Answer(0, oldest->piece, oldest->begin / pieces::kBlockSize);
      if (!early && s.Now() - start >= 6 * kRoundTrip) early = static_cast<int>(s.Asked(0).size());
      if (step >= c.steps * 4 / 5) {
        const auto now = static_cast<int>(s.Asked(0).size());
        fewest = std::min(fewest, now);
        most = std::max(most, now);
      }
    }
    const auto out = static_cast<int>(s.Asked(0).size());
    EXPECT_GE(fewest, c.least) << fewest << " to " << most;
    EXPECT_LE(most, c.most) << fewest << " to " << most;
    EXPECT_GE(early.value_or(0), c.rampLeast);
    // The places judge it by its own limit: what it carries per round trip.
    const auto rate = s.Rate(0);
    ASSERT_TRUE(rate);
    EXPECT_NEAR(rate->Ceiling, out * pieces::kBlockSize / std::chrono::duration<double>(kRoundTrip).count(),
                rate->Ceiling * 0.01);
  }
}

// A block the peer rejects (fast extension) leaves its table at once: it is
// asked of another peer that has it there and then, and of the same peer
// only after a while, when nobody else can have it.
TEST(SchedulerFast, ARejectedBlockGoesToAnotherPeer) {
  struct Case {
    const char* name;
    int64_t has1;         // the piece peer 1 has
    Asks asked1, after1;  // before the reject, and at once after it
    Asks asked0Later;     // a while later
  };
  const Asks piece2{{2, 0}, {2, 1}, {2, 2}, {2, 3}};
  const Case cases[] = {
      {"ToAnotherPeer", 0, {}, {{0, 0}}, {{0, 1}, {0, 2}, {0, 3}}},
      {"ToTheSamePeerLater", 2, piece2, piece2, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
  };
  const Asks asked0{{0, 1}, {0, 2}, {0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Piece 1 is nobody's: no endgame.
    Swarm s(3, 4, 4, 2);
    s.Script(true);
    s.Unchoke(0, {0});
    s.Unchoke(1, {c.has1});
    ASSERT_EQ(s.Asked(0), (Asks{{0, 0}, {0, 1}, {0, 2}, {0, 3}}));
    ASSERT_EQ(s.Asked(1), c.asked1);
    s.Reject(0, 0, 0);
    EXPECT_EQ(s.Asked(0), asked0);
    EXPECT_EQ(s.Asked(1), c.after1);
    s.Later(1s);
    s.Pass();
    EXPECT_EQ(s.Asked(0), asked0);
    s.Later(5s);
    s.Pass();
    EXPECT_EQ(s.Asked(0), c.asked0Later);
    // A reject of what is not asked of it changes nothing.
    s.Reject(1, 1, 0);
    EXPECT_EQ(s.Asked(1), c.after1);
  }
}

// A peer that rejects every block it is asked for is idle all the same,
// across the asks: alone, it was asked again every few seconds for ever.
TEST(SchedulerFast, RejectingEverythingIsIdleness) {
  Swarm s(1, 4, 4, 1);
  s.Script(true);
  s.Unchoke(0, {0});
  const auto idle = [&] {
    return OnLoop([&] {
      for (const auto& v : s.scheduler().Views()) {
        if (v.peer == s.peer(0).record) return v.idleFor;
      }
      return std::optional<std::chrono::steady_clock::duration>();
    });
  };
  for (int round = 0; round < 3; ++round) {
    const Asks asked = s.Asked(0);
    ASSERT_EQ(asked.size(), 4u) << round;
    for (const auto& [piece, block] : asked) s.Reject(0, piece, block);
    ASSERT_TRUE(s.Asked(0).empty());
    s.Later(6s);
    s.Pass();
  }
  const auto idleFor = idle();
  ASSERT_TRUE(idleFor.has_value());
  EXPECT_GE(*idleFor, 18s);
}

// Under the fast extension a choke keeps our requests (the peer rejects
// those it drops; the time-out still bounds them) and hands its other
// pieces on; while it chokes, a piece it allows is still asked for.
TEST(SchedulerFast, AChokeKeepsTheRequests) {
  Swarm s(3, 2, 4, 1);
  s.Script(true, {1});
  s.Unchoke(0, {0});
  ASSERT_EQ(s.Asked(0), (Asks{{0, 0}, {0, 1}}));
  s.peer(0).Choke(true);
  s.Changed(0);
  EXPECT_EQ(s.Asked(0), (Asks{{0, 0}, {0, 1}}));
  EXPECT_EQ(s.Cancelled(0), Asks{});
  EXPECT_EQ(s.Owner(0), -1);  // its blocks still asked of it, the rest anyone's
  ::testing::internal::CaptureStdout();
  s.Have(0, 2);  // not allowed: not asked for
  s.Have(0, 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "Requesting piece 2 "), 0u) << out;
  EXPECT_GE(count(out, "Requesting piece 1 "), 1u) << out;
  EXPECT_FALSE(s.Answer(0, 0, 0).completed);
  s.Later(31s);
  s.Timeouts(30s);
  for (const auto& a : s.Asked(0)) EXPECT_NE(a.first, 0) << "a request past its time-out";
}

}  // namespace
