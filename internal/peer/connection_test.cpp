#include "internal/peer/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "internal/common/console.hpp"
#include "internal/common/loop_clock_testing.hpp"
#include "internal/common/test_util.hpp"
#include "internal/peer/test_util.hpp"

namespace peer {
namespace {

using namespace std::chrono_literals;
using common::LoopClock;
using common::testing::AdvanceLoopClock;
using testing::Bytes;
using testing::Cat;
using testing::Frame;
using testing::PieceFrame;
using testing::Remote;
using testing::U32;

const common::Bytes20 kInfoHash{1, 2, 3};
// Starts with bytes a terminal would act on.
const common::Bytes20 kID{0x1b, '[', '3', '1', 'm', 'Q', 'W', '-', 'x', 'y', 'z'};
const std::string kName = "1b5b33316d51572d";
constexpr uint32_t kSentinel = 999999;

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // fn(connection), run on the network loop, which alone may touch it.
  template <typename Fn>
  auto On(Fn&& fn) {
    return common::testing::OnLoop([&] { return fn(*conn_); });
  }

  void TearDown() override {
    if (conn_) Finish();
  }

  // A started connection over a fresh loopback pair; stdout is captured
  // until Finish.
  // remoteBits: the reserved bits of the remote's handshake.
  void Open(ConnectionOptions options = {}, int localSendBuffer = 0, int remoteReceiveBuffer = 0,
            Reserved remoteBits = {}) {
    auto [sock, remote] = testing::ConnectedPair(localSendBuffer, remoteReceiveBuffer);
    remote_ = std::move(remote);
    ::testing::internal::CaptureStdout();
    conn_ = NewConnection(sock, kInfoHash, options);
    conn_->ID = kID;
    conn_->RemoteBits = remoteBits;
    availability_ = 0;
    On([this](Connection& c) {
      c.SetOnAvailabilityChanged([this] {
        std::lock_guard lock(mu_);
        ++availability_;
        cv_.notify_all();
      });
      c.Start();
    });
  }


  // Stops the connection, checks that its tasks end and let go of it, and
  // returns what was printed.
  std::string Finish() {
    conn_->Stop();
    std::weak_ptr<Connection> weak = conn_;
    conn_.reset();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(weak.expired()) << "the connection's tasks still hold it";
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  // Waits until the availability callback has run n times in all.
  bool WaitAvailability(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return availability_ >= n; });
  }

  // Blocks received before the sentinel piece (which the remote sends now).
  std::optional<std::vector<PieceData>> ReceiveUntilSentinel() {
    if (!remote_->Send(PieceFrame(kSentinel, 0, 1))) return std::nullopt;
    std::vector<PieceData> got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      PieceData d;
      if (conn_->GetPieceData().ReceiveUntil(d, {}, deadline) != common::RecvStatus::Item) {
        return std::nullopt;
      }
      if (d.PieceIndex == kSentinel) return got;
      got.push_back(std::move(d));
    }
  }

  // True once the piece queue reports closed (the connection has stopped).
  bool WaitEnded() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    PieceData d;
    common::RecvStatus s;
    while ((s = conn_->GetPieceData().ReceiveUntil(d, {}, deadline)) == common::RecvStatus::Item) {
    }
    return s == common::RecvStatus::Closed;
  }

  std::shared_ptr<Connection> conn_;
  std::unique_ptr<Remote> remote_;
  std::mutex mu_;
  std::condition_variable cv_;
  int availability_ = 0;  // guarded by mu_
};

TEST_F(ConnectionTest, NewConnectionIsChokedAndKnowsNoPieces) {
  Open();
  On([](Connection& c) {
    EXPECT_TRUE(c.IsConnected());
    EXPECT_FALSE(c.IsStopped());
    EXPECT_TRUE(c.IsChoked());
    EXPECT_FALSE(c.IsInteresting());
    EXPECT_TRUE(c.GetBitfield().empty());
    EXPECT_FALSE(c.IsUseful({}, 100));
    auto s = c.RequestPiece(0, 0, 16384);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "peer is choking us");
  });
}

// Each message from the remote: what is logged, whether the connection
// goes on, and what it changed.
TEST_F(ConnectionTest, MessageTable) {
  using Check = std::function<void(Connection&, Remote&, const std::vector<PieceData>&)>;
  const std::string fail = "ERROR: Failed to handle message from peer " + kName + ": ";
  struct Row {
    const char* name;
    Bytes frames;
    bool ends;
    std::vector<std::string> lines;
    Check check;
  } rows[] = {
      {"keep-alive", {0, 0, 0, 0}, false, {}, nullptr},
      {"unchoke", Frame(1), false, {"Peer " + kName + " unchoked us\n"},
       [](Connection& c, Remote&, auto&) { EXPECT_FALSE(c.IsChoked()); }},
      {"choke after unchoke", Cat({Frame(1), Frame(0)}), false,
       {"Peer " + kName + " unchoked us\n", "Peer " + kName + " choked us\n"},
       [](Connection& c, Remote&, auto&) { EXPECT_TRUE(c.IsChoked()); }},
      {"interested", Frame(2), false, {"Peer " + kName + " is interested in our pieces\n"}, nullptr},
      {"not interested", Frame(3), false, {"Peer " + kName + " is not interested in our pieces\n"},
       nullptr},
      {"have, 5 bytes", Frame(4, Bytes(5, 0)), true,
       {fail + "invalid have message payload length: 5\n"}, nullptr},
      {"empty bitfield", Frame(5), true, {fail + "empty bitfield message\n"}, nullptr},
      {"request", Frame(6, Cat({U32(1), U32(2), U32(16384)})), false,
       {"Ignoring request from choked peer " + kName + "\n"},
       [](Connection&, Remote& r, auto&) {
         EXPECT_EQ(r.Read(1, 100ms), std::nullopt) << "a request was answered";
       }},
      {"request, length 0", Frame(6, Cat({U32(1), U32(2), U32(0)})), true,
       {fail + "invalid request parameters: index=1, begin=2, length=0\n"}, nullptr},
      {"request, 13 bytes", Frame(6, Bytes(13, 1)), true,
       {fail + "invalid request message payload length: 13\n"}, nullptr},
      {"piece", PieceFrame(4, 16384, 16384, 0x77), false,
       {"Received piece 4, begin 16384, length 16384 from peer " + kName + "\n"},
       [](Connection&, Remote&, const std::vector<PieceData>& got) {
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(got[0].PieceIndex, 4);
         EXPECT_EQ(got[0].Begin, 16384);
         EXPECT_EQ(got[0].Data.str(), std::string(16384, '\x77'));
       }},
      {"piece, 8 bytes", Frame(7, Bytes(8, 0)), true,
       {fail + "invalid piece message payload length: 8\n"}, nullptr},
      {"cancel", Frame(8, Cat({U32(3), U32(16384), U32(16384)})), false,
       {"Peer " + kName + " cancelled request for piece 3, begin 16384, length 16384\n",
        "TODO: Cancel upload for piece 3 to peer " + kName + "\n"},
       nullptr},
      {"cancel, 11 bytes", Frame(8, Bytes(11, 0)), true,
       {fail + "invalid cancel message payload length: 11\n"}, nullptr},
      {"port", Frame(9, {0x1a, 0xe1}), false, {"Peer " + kName + " DHT port: 6881\n"}, nullptr},
      {"port, 3 bytes", Frame(9, Bytes(3, 0)), true,
       {fail + "invalid port message payload length: 3\n"}, nullptr},
      {"unknown id 20", Frame(20, {1, 2, 3}), false,
       {"Unknown message ID 20 from peer \\x1b[31mQW-, payload length: 3\n"}, nullptr},
      {"4 GiB length prefix", {0xff, 0xff, 0xff, 0xff}, true,
       {"ERROR: Corrupt message from peer " + kName +
        ": frame length 4294967295 exceeds the limit of 131073 bytes\n"},
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Open();
    ASSERT_TRUE(remote_->Send(row.frames));
    std::vector<PieceData> got;
    if (row.ends) {
      EXPECT_TRUE(WaitEnded());
      EXPECT_TRUE(On([](Connection& c) { return c.IsStopped(); }));
      EXPECT_TRUE(remote_->WaitClosed());
    } else {
      auto before = ReceiveUntilSentinel();
      ASSERT_TRUE(before) << "the connection did not go on";
      got = std::move(*before);
      EXPECT_TRUE(On([](Connection& c) { return c.IsConnected(); }));
    }
    if (row.check) On([&](Connection& c) { row.check(c, *remote_, got); });
    const std::string out = Finish();
    for (const auto& line : row.lines) EXPECT_TRUE(Contains(out, line)) << "missing: " << line << out;
    EXPECT_EQ(Contains(out, "ERROR"), row.ends) << out;
  }
}

// The remote ends the stream: in order between frames (or right after a
// length prefix), or in the middle of a frame, which is logged.
TEST_F(ConnectionTest, EndOfStream) {
  const std::string corrupt = "ERROR: Corrupt message from peer " + kName + ": unexpected EOF\n";
  struct Row {
    const char* name;
    Bytes sent;
    std::string line;  // empty: nothing logged
  } rows[] = {
      {"between frames", {}, ""},
      {"after a length prefix", U32(5), ""},
      {"inside a length prefix", {0, 0}, corrupt},
      {"inside a frame body", Cat({U32(5), {4, 0}}), corrupt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Open();
    // The unchoke before the end is handled whatever the end is like.
    ASSERT_TRUE(remote_->Send(Cat({Frame(1), row.sent})));
    ::shutdown(remote_->fd(), SHUT_WR);
    EXPECT_TRUE(WaitEnded());
    On([](Connection& c) {
      EXPECT_FALSE(c.IsConnected());
      EXPECT_FALSE(c.IsChoked());
    });
    const std::string out = Finish();
    EXPECT_TRUE(Contains(out, "Peer " + kName + " unchoked us\n")) << out;
    if (row.line.empty()) {
      EXPECT_FALSE(Contains(out, "ERROR")) << out;
    } else {
      EXPECT_TRUE(Contains(out, row.line)) << out;
    }
  }
}

TEST_F(ConnectionTest, RequestsGoOutWithLow32Bits) {
  Open();
  ASSERT_TRUE(remote_->Send(Frame(1)));
  ASSERT_TRUE(WaitAvailability(1));
  ASSERT_TRUE(On([](Connection& c) { return c.RequestPiece((int64_t{1} << 32) + 5, 16384, 16384); }));
  EXPECT_EQ(remote_->ReadFrame(), Serialize(NewRequestMessage(5, 16384, 16384)));
}

TEST_F(ConnectionTest, KeepAlivesGoOutPeriodically) {
  // The remote says nothing: a read deadline longer than the test keeps the
  // silence from ending it.
  Open({.ReadTimeout = 1h});
  On([](Connection&) {});  // the writer has read the clock for its first keep-alive
  const auto start = LoopClock::now();
  AdvanceLoopClock(kKeepAliveInterval - 1s);
  EXPECT_EQ(remote_->ReadFrame(50ms), std::nullopt) << "a keep-alive before its time";
  AdvanceLoopClock(1s);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) AdvanceLoopClock(kKeepAliveInterval);
    EXPECT_EQ(remote_->ReadFrame(2s), (Bytes{0, 0, 0, 0}));
  }
  EXPECT_GE(LoopClock::now() - start, 3 * kKeepAliveInterval);
}

// Nothing arriving, the connection is quiet from when its reader began to
// wait; a keep-alive, which changes nothing else, shows the remote alive and
// starts the quiet again. The places let a connection quiet for long go.
TEST_F(ConnectionTest, AKeepAliveEndsTheQuiet) {
  using Clock = std::chrono::steady_clock;
  Open();
  const auto deadline = Clock::now() + 10s;
  // Quiet for a while: the reader waits in its read, and only a frame moves
  // the time on.
  std::optional<Clock::time_point> quiet;
  while (!(quiet = On([](Connection& c) { return c.QuietSince(); }))) {
    ASSERT_LT(Clock::now(), deadline) << "the reader never waited";
    std::this_thread::sleep_for(1ms);
  }
  AdvanceLoopClock(1min);
  quiet = On([](Connection& c) { return c.QuietSince(); });
  ASSERT_TRUE(quiet.has_value());
  EXPECT_GE(Clock::now() - *quiet, 1min);
  const auto sent = Clock::now();
  ASSERT_TRUE(remote_->Send(Bytes{0, 0, 0, 0}));
  while (!(quiet = On([](Connection& c) { return c.QuietSince(); })) || *quiet < sent) {
    ASSERT_LT(Clock::now(), deadline) << "the keep-alive left the connection quiet";
    std::this_thread::sleep_for(1ms);
  }
}

// With small socket buffers and a remote that reads nothing, the message
// task blocks in a send and the queue's capacity of requests piles up: the
// next is refused. Once
// the remote reads again, its choke takes effect: the requests reach it in
// order, none twice, and no more are taken. (Which of the piled-up ones
// still go out depends on when the choke's segment frees room in the send
// buffer; the next test pins down that a handled choke drops them.)
TEST_F(ConnectionTest, FullRequestQueueThenChoke) {
  Open({}, 4096, 4096);
  ASSERT_TRUE(remote_->Send(Frame(1)));
  ASSERT_TRUE(WaitAvailability(1));
  int64_t accepted = 0;
  auto lastAccepted = std::chrono::steady_clock::now();
  const auto deadline = lastAccepted + 20s;
  while (std::chrono::steady_clock::now() - lastAccepted < 300ms) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the requests never piled up";
    auto s = On([&](Connection& c) { return c.RequestPiece(accepted, 0, 16384); });
    if (s) {
      ++accepted;
      lastAccepted = std::chrono::steady_clock::now();
      continue;
    }
    ASSERT_EQ(s.error().Message(), "request queue full");
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(accepted, static_cast<int64_t>(kRequestQueueCapacity));

  ASSERT_TRUE(remote_->Send(Frame(0)));
  int64_t received = 0;
  while (auto f = remote_->ReadFrame(500ms)) {
    ASSERT_EQ(*f, Serialize(NewRequestMessage(static_cast<uint32_t>(received), 0, 16384)));
    ++received;
  }
  EXPECT_LE(received, accepted);
  ASSERT_TRUE(WaitAvailability(2));
  EXPECT_EQ(On([](Connection& c) { return c.RequestPiece(0, 0, 16384); }).error().Message(), "peer is choking us");
  EXPECT_TRUE(Contains(Finish(), "Peer " + kName + " choked us\n"));
}

// Requests queued while the reader handles a block (here: by the sink) are
// dropped by a choke that came with the block: none reaches the remote.
TEST_F(ConnectionTest, ChokeDropsRequestsQueuedBeforeIt) {
  Open();
  ASSERT_TRUE(remote_->Send(Frame(1)));
  ASSERT_TRUE(WaitAvailability(1));
  std::atomic<int> queued{0};
  std::weak_ptr<Connection> weak = conn_;
  On([&](Connection& c) {
    c.SetBlockSink([&, weak](PieceData&&) {
      for (int64_t i = 0; i < 5; ++i) queued += weak.lock()->RequestPiece(i, 0, 16384).has_value();
    });
  });
  ASSERT_TRUE(remote_->Send(Cat({PieceFrame(1, 0, 16), Frame(0)})));
  ASSERT_TRUE(WaitAvailability(2));
  EXPECT_EQ(queued, 5);
  EXPECT_FALSE(remote_->ReadFrame(200ms).has_value());
  EXPECT_EQ(On([](Connection& c) { return c.RequestPiece(0, 0, 16384); }).error().Message(), "peer is choking us");
}

// What we send before anything else, by what each end offered: our
// extension handshake where both offer the extension protocol, a have none
// where both offer the fast extension, and nothing new otherwise.
TEST_F(ConnectionTest, FirstFramesFollowWhatBothOffer) {
  struct Row {
    const char* name;
    bool extensions;
    uint8_t byte5, byte7;  // the remote's reserved bytes
    bool extensionHandshake, haveNone;
  } rows[] = {
      {"both offer both", true, 0x10, 0x04, true, true},
      {"remote offers the extension protocol only", true, 0x10, 0, true, false},
      {"remote offers the fast extension only", true, 0, 0x04, false, true},
      {"remote offers none", true, 0, 0, false, false},
      {"we offer none", false, 0xff, 0xff, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reserved bits{};
    bits[5] = row.byte5;
    bits[7] = row.byte7;
    Open({.Extensions = row.extensions}, 0, 0, bits);
    ASSERT_TRUE(On([](Connection& c) { return c.SendInterested(); }));
    if (row.extensionHandshake) {
      auto f = remote_->ReadFrame();
      ASSERT_TRUE(f);
      ASSERT_GE(f->size(), 6u);
      EXPECT_EQ(Bytes(f->begin() + 4, f->begin() + 6), (Bytes{MsgExtended, kExtensionHandshakeID}));
      auto hs = ParseExtensionHandshake(std::span(*f).subspan(6));
      ASSERT_TRUE(hs) << hs.error().Message();
      EXPECT_EQ(hs->RequestLimit, kMaxRequestLimit);
      EXPECT_TRUE(hs->Client && hs->Client->starts_with("torrent-download ")) << hs->Client.value_or("");
      EXPECT_TRUE(hs->Messages.empty());
    }
    if (row.haveNone) {
      EXPECT_EQ(remote_->ReadFrame(), Frame(MsgHaveNone));
    }
    EXPECT_EQ(remote_->ReadFrame(), Frame(MsgInterested));
    EXPECT_EQ(On([](Connection& c) { return c.FastExtension(); }), row.extensions && row.byte7 != 0);
    Finish();
  }
}

// The remote's reqq, clamped, and the address it says is ours; a later
// extension handshake updates the limit.
TEST_F(ConnectionTest, ExtensionHandshakeGivesTheRemoteLimit) {
  Reserved bits{};
  bits[5] = 0x10;
  Open({.Extensions = true}, 0, 0, bits);
  EXPECT_EQ(On([](Connection& c) { return c.RemoteRequestLimit(); }), kDefaultRemoteRequestLimit);
  const auto handshake = [](const std::string& dict) {
    Bytes payload{kExtensionHandshakeID};
    payload.insert(payload.end(), dict.begin(), dict.end());
    return Frame(MsgExtended, payload);
  };
  struct Row {
    std::string dict;
    int limit;
  } rows[] = {
      {"d4:reqqi77e6:yourip4:" + std::string("\xc0\x00\x02\x05", 4) + "e", 77},
      {"d4:reqqi0ee", 1},
      {"d4:reqqi9999ee", kMaxRequestLimit},
      {"d1:v3:abce", kMaxRequestLimit},  // names none: the last one stands
  };
  int changes = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dict);
    // The have after it tells that it has been handled.
    ASSERT_TRUE(remote_->Send(Cat({handshake(row.dict), Frame(MsgHave, U32(0))})));
    ASSERT_TRUE(WaitAvailability(++changes));
    EXPECT_EQ(On([](Connection& c) { return c.RemoteRequestLimit(); }), row.limit);
    EXPECT_EQ(On([](Connection& c) { return c.ReportedAddress(); }), "192.0.2.5");
  }
  EXPECT_TRUE(Contains(Finish(), "Peer " + kName + " sent extension handshake: client unknown, reqq 77\n"));
}

// Under the fast extension: a piece allowed fast may be requested while
// choked, and a reject goes to its sink.
TEST_F(ConnectionTest, FastExtensionAllowedFastAndReject) {
  Reserved bits{};
  bits[7] = 0x04;
  Open({.NumPieces = 8, .Extensions = true}, 0, 0, bits);
  ASSERT_EQ(remote_->ReadFrame(), Frame(MsgHaveNone));
  std::mutex mu;
  std::vector<RequestItem> rejected;
  On([&](Connection& c) {
    c.SetOnRejected([&](const RequestItem& r) {
      std::lock_guard lock(mu);
      rejected.push_back(r);
    });
  });
  ASSERT_TRUE(remote_->Send(Cat({Frame(MsgAllowedFast, U32(3)), Frame(MsgHaveAll)})));
  ASSERT_TRUE(WaitAvailability(1));
  On([](Connection& c) {
    EXPECT_TRUE(c.IsChoked());
    EXPECT_TRUE(c.AllowedFast(3));
    EXPECT_FALSE(c.AllowedFast(4));
    EXPECT_TRUE(c.HasPiece(7));
    EXPECT_TRUE(c.RequestPiece(3, 16384, 16384));
    EXPECT_EQ(c.RequestPiece(4, 0, 16384).error().Message(), "peer is choking us");
  });
  ASSERT_EQ(remote_->ReadFrame(), Serialize(NewRequestMessage(3, 16384, 16384)));
  ASSERT_TRUE(remote_->Send(Cat({Frame(MsgRejectRequest, Cat({U32(3), U32(16384), U32(16384)})), Frame(MsgHaveNone)})));
  ASSERT_TRUE(WaitAvailability(2));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].PieceIndex, 3);
    EXPECT_EQ(rejected[0].Begin, 16384);
    EXPECT_EQ(rejected[0].Length, 16384);
  }
  EXPECT_FALSE(On([](Connection& c) { return c.HasPiece(7); }));
  const std::string out = Finish();
  EXPECT_TRUE(Contains(out, "Peer " + kName + " rejected request for piece 3, begin 16384, length 16384\n")) << out;
}

// Under the fast extension a choke keeps the requests queued before it: the
// remote answers each, with its block or a reject.
TEST_F(ConnectionTest, FastExtensionChokeKeepsRequests) {
  Reserved bits{};
  bits[7] = 0x04;
  Open({.Extensions = true}, 0, 0, bits);
  ASSERT_EQ(remote_->ReadFrame(), Frame(MsgHaveNone));
  ASSERT_TRUE(remote_->Send(Frame(MsgUnchoke)));
  ASSERT_TRUE(WaitAvailability(1));
  std::weak_ptr<Connection> weak = conn_;
  On([&](Connection& c) {
    c.SetBlockSink([weak](PieceData&&) {
      for (int64_t i = 0; i < 3; ++i) EXPECT_TRUE(weak.lock()->RequestPiece(i, 0, 16384));
    });
  });
  ASSERT_TRUE(remote_->Send(Cat({PieceFrame(1, 0, 16), Frame(MsgChoke)})));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(remote_->ReadFrame(), Serialize(NewRequestMessage(i, 0, 16384))) << i;
}

TEST_F(ConnectionTest, FullPieceQueueDropsTheBlockAndGoesOn) {
  Open();
  Bytes frames;
  for (uint32_t i = 0; i <= kPieceQueueCapacity; ++i) frames = Cat({frames, PieceFrame(i, 0, 16)});
  ASSERT_TRUE(remote_->Send(Cat({frames, Frame(1)})));
  ASSERT_TRUE(WaitAvailability(1));  // the unchoke after them was handled
  EXPECT_TRUE(On([](Connection& c) { return c.IsConnected(); }));
  ASSERT_EQ(conn_->GetPieceData().Size(), kPieceQueueCapacity);
  for (int64_t i = 0; i < static_cast<int64_t>(kPieceQueueCapacity); ++i) {
    EXPECT_EQ(conn_->GetPieceData().TryReceive()->PieceIndex, i);
  }
  const std::string out = Finish();
  EXPECT_TRUE(Contains(out, "Warning: piece queue full, dropping data for piece 100\n")) << out;
  EXPECT_FALSE(Contains(out, "dropping data for piece 99\n"));
}

// With a sink set, blocks go to it in the order they came, on the reader
// task, before the frames after them are handled; the request a block leads
// to leaves without a queue in between. A choke right after a block is seen
// by the sink's next request.
TEST_F(ConnectionTest, BlockSinkTakesBlocksInOrderAndItsRequestsGoOut) {
  Open();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, int64_t>> got;  // guarded by mu
  std::vector<std::string> requestErrors;        // guarded by mu
  std::weak_ptr<Connection> weak = conn_;
  On([&](Connection& conn) {
    conn.SetBlockSink([&, weak](PieceData&& block) {
      auto c = weak.lock();
      auto st = c->RequestPiece(block.PieceIndex + 100, 0, 16384);
      std::lock_guard lock(mu);
      got.emplace_back(block.PieceIndex, block.Begin);
      if (!st) requestErrors.push_back(st.error().Message());
      cv.notify_all();
    });
  });
  ASSERT_TRUE(remote_->Send(Cat({Frame(1), PieceFrame(3, 0, 16), PieceFrame(3, 16, 16), PieceFrame(4, 0, 16)})));
  for (uint32_t index : {103u, 103u, 104u}) {
    EXPECT_EQ(remote_->ReadFrame(), Serialize(NewRequestMessage(index, 0, 16384)));
  }
  ASSERT_TRUE(remote_->Send(Cat({PieceFrame(5, 0, 16), Frame(0), PieceFrame(6, 0, 16)})));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 5; }));
    EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{3, 0}, {3, 16}, {4, 0}, {5, 0}, {6, 0}}));
    EXPECT_EQ(requestErrors, std::vector<std::string>{"peer is choking us"});
  }
  // Piece 5's request goes out only if the choke came in a later read.
  while (auto f = remote_->ReadFrame(200ms)) EXPECT_EQ(*f, Serialize(NewRequestMessage(105, 0, 16384)));
  EXPECT_EQ(conn_->GetPieceData().Size(), 0u);
}

// Paused from the sink after the first of a batch of blocks, the reader
// hands on nothing more, even what arrives later, and lets no read deadline
// or quiet time run; resumed, it hands on the rest in order. Stopped while
// paused, it ends as usual.
TEST_F(ConnectionTest, PausedReadingHandsOnNothingUntilResumed) {
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumed" : "stopped while paused");
    Open();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> got;  // guarded by mu
    std::weak_ptr<Connection> weak = conn_;
    On([&](Connection& c) {
      c.SetBlockSink([&, weak](PieceData&& block) {
        if (block.PieceIndex == 0) weak.lock()->PauseReading();
        std::lock_guard lock(mu);
        got.push_back(block.PieceIndex);
        cv.notify_all();
      });
    });
    ASSERT_TRUE(remote_->Send(Cat({PieceFrame(0, 0, 16), PieceFrame(1, 0, 16), PieceFrame(2, 0, 16)})));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !got.empty(); }));
    }
    ASSERT_TRUE(remote_->Send(PieceFrame(3, 0, 16)));
    // Past the read deadline, which would end a reader that waits; the
    // watchdog looks at the moved clock within a few milliseconds.
    AdvanceLoopClock(ConnectionOptions{}.ReadTimeout + 1min);
    std::this_thread::sleep_for(50ms);
    On([](Connection& c) {
      EXPECT_FALSE(c.QuietSince().has_value());
      EXPECT_TRUE(c.IsConnected());
    });
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(got, std::vector<int64_t>{0});
    }
    if (resume) {
      On([](Connection& c) { c.ResumeReading(); });
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 4; }));
      EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2, 3}));
    } else {
      conn_->Stop();
      EXPECT_TRUE(remote_->WaitClosed());
    }
    const std::string out = Finish();  // the tasks let go of it
    EXPECT_FALSE(Contains(out, "ERROR")) << out;
    std::lock_guard lock(mu);
    EXPECT_EQ(got.size(), resume ? 4u : 1u);
  }
}

TEST_F(ConnectionTest, BitfieldAndHave) {
  Open();
  struct Step {
    Bytes frame;
    Bytes bitfield;
    std::string line;
  } steps[] = {
      {Frame(4, U32(3)), {}, "Peer " + kName + " has piece 3\n"},  // no bitfield yet: not kept
      {Frame(5, {0, 0}), {0, 0}, "Peer " + kName + " sent bitfield of length 2\n"},
      {Frame(4, U32(9)), {0, 0x40}, "Peer " + kName + " has piece 9\n"},
      {Frame(4, U32(40)), {0, 0x40}, "Peer " + kName + " has piece 40\n"},
      {Frame(4, U32(0xffffffff)), {0, 0x40}, "Peer " + kName + " has piece 4294967295\n"},
      {Frame(5, {0x80}), {0x80}, "Peer " + kName + " sent bitfield of length 1\n"},
  };
  int n = 0;
  for (const auto& step : steps) {
    ASSERT_TRUE(remote_->Send(step.frame));
    ASSERT_TRUE(WaitAvailability(++n));
    On([&](Connection& c) {
      EXPECT_EQ(c.GetBitfield(), step.bitfield) << "step " << n;
      if (n == 3) {
        EXPECT_TRUE(c.IsUseful({}, 16));
        EXPECT_TRUE(c.IsUseful({{9, false}}, 16));
        EXPECT_FALSE(c.IsUseful({{9, true}}, 16));
        EXPECT_FALSE(c.IsUseful({}, 9));  // piece 9 is past the torrent's end
      }
    });
  }
  const std::string out = Finish();
  for (const auto& step : steps) EXPECT_TRUE(Contains(out, step.line)) << step.line;
}

// A seeder may announce its pieces by haves alone. With the torrent's piece
// count known, they are recorded from the first one on; an index past the
// torrent's end makes no bitfield.
TEST_F(ConnectionTest, HavesWithoutBitfield) {
  Open({.NumPieces = 11});
  ASSERT_TRUE(remote_->Send(Frame(4, U32(11))));
  ASSERT_TRUE(WaitAvailability(1));
  EXPECT_TRUE(On([](Connection& c) { return c.GetBitfield().empty(); }));
  ASSERT_TRUE(remote_->Send(Cat({Frame(4, U32(10)), Frame(4, U32(0))})));
  ASSERT_TRUE(WaitAvailability(3));
  On([](Connection& c) {
    EXPECT_EQ(c.GetBitfield(), (Bytes{0x80, 0x20}));
    EXPECT_TRUE(c.IsUseful({{0, true}}, 11));
    EXPECT_FALSE(c.IsUseful({{0, true}, {10, true}}, 11));
  });
}

// A full queue leaves in queue order, requests and cancels, each frame
// whole, however many writes it takes; a smaller batch after it sends only
// its own frames, nothing left over from the first. With the extensions on
// the queue holds the most requests a remote is asked for, with their
// cancels.
TEST_F(ConnectionTest, FullBatchOfRequestsThenASmallOne) {
  for (const bool extensions : {false, true}) {
    SCOPED_TRACE(extensions);
    const std::size_t capacity = extensions ? kExtendedRequestQueueCapacity : kRequestQueueCapacity;
    Open({.Extensions = extensions});
    ASSERT_TRUE(remote_->Send(Frame(1)));
    ASSERT_TRUE(WaitAvailability(1));
    std::vector<Bytes> want;
    std::promise<std::string> refused;
    std::weak_ptr<Connection> weak = conn_;
    // The reader is handling the block while its sink queues: all of these
    // leave once it is done.
    On([&](Connection& conn) {
      conn.SetBlockSink([&, weak](PieceData&&) {
        auto c = weak.lock();
        for (uint32_t i = 0; i < capacity; ++i) {
          const uint32_t index = 0x01020300 + i, begin = i * 16384;
          if (i % 10 == 9) {
            c->CancelRequest(index - 1, begin - 16384, 16384);
            want.push_back(Serialize(NewCancelMessage(index - 1, begin - 16384, 16384)));
          } else {
            EXPECT_TRUE(c->RequestPiece(index, begin, 16384));
            want.push_back(Serialize(NewRequestMessage(index, begin, 16384)));
          }
        }
        auto st = c->RequestPiece(0, 0, 16384);
        refused.set_value(st ? "" : st.error().Message());
        c->SetBlockSink(nullptr);
      });
    });
    ASSERT_TRUE(remote_->Send(PieceFrame(1, 0, 16)));
    EXPECT_EQ(refused.get_future().get(), "request queue full");
    ASSERT_EQ(want.size(), capacity);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(remote_->ReadFrame(), want[i]) << i;
    EXPECT_FALSE(remote_->ReadFrame(100ms).has_value());

    On([](Connection& c) {
      for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(c.RequestPiece(9, i * 16384, 100 + i));
    });
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(remote_->ReadFrame(), Serialize(NewRequestMessage(9, i * 16384, 100 + i)));
    }
    EXPECT_FALSE(remote_->ReadFrame(100ms).has_value());
    Finish();
  }
}

TEST_F(ConnectionTest, CancelGoesOutAfterItsRequest) {
  Open();
  ASSERT_TRUE(remote_->Send(Frame(1)));
  ASSERT_TRUE(WaitAvailability(1));
  On([](Connection& c) {
    ASSERT_TRUE(c.RequestPiece(7, 16384, 16384));
    c.CancelRequest(7, 16384, 16384);
  });
  EXPECT_EQ(remote_->ReadFrame(), Serialize(NewRequestMessage(7, 16384, 16384)));
  EXPECT_EQ(remote_->ReadFrame(), Serialize(NewCancelMessage(7, 16384, 16384)));
}

// Our haves go out in order, several batches of them at once, and a remote
// that reads none of them holds at most kHavesQueued: the rest are dropped.
TEST_F(ConnectionTest, HavesGoOutInOrderAndStayBounded) {
  Open();
  On([](Connection& c) {
    for (uint32_t i = 0; i < kHavesQueued + 10; ++i) c.SendHave(i);
  });
  for (uint32_t i = 0; i < kHavesQueued; ++i) {
    const auto frame = remote_->ReadFrame();
    ASSERT_EQ(frame, Frame(MsgHave, U32(i))) << "have " << i;
  }
  ASSERT_TRUE(On([](Connection& c) { return c.SendInterested(); }));
  EXPECT_EQ(remote_->ReadFrame(), Serialize(NewInterestedMessage())) << "a have past the bound went out";
  On([](Connection& c) { c.SendHave(3); });
  EXPECT_EQ(remote_->ReadFrame(), Frame(MsgHave, U32(3))) << "the bound does not outlive the queue";
}

// Haves for every kind of index, far more than any torrent has pieces, then
// blocks nobody asked for: the bitfield stays as long as it was, the
// connection goes on, and the log does not grow with the flood.
TEST_F(ConnectionTest, HaveFlood) {
  Open();
  // As the download takes blocks: none waits in the piece queue.
  std::atomic<int> blocks{0};
  On([&](Connection& c) { c.SetBlockSink([&](PieceData&&) { ++blocks; }); });
  Bytes frames = Frame(5, {0, 0});
  for (uint32_t i = 0; i < 20000; ++i) {
    const Bytes f = Frame(4, U32(i * 2654435761u));
    frames.insert(frames.end(), f.begin(), f.end());
  }
  for (uint32_t i = 0; i < 1000; ++i) {
    const Bytes f = PieceFrame(i, 0, 1);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(remote_->Send(frames));
  ASSERT_TRUE(WaitAvailability(20001));
  for (int i = 0; i < 5000 && blocks < 1000; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(blocks, 1000);
  On([](Connection& c) {
    EXPECT_EQ(c.GetBitfield().size(), 2u);
    EXPECT_TRUE(c.IsConnected());
  });
  const std::string out = Finish();
  EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 150) << out.substr(0, 3000);
  EXPECT_TRUE(Contains(out, "Peer " + kName + " sends many messages we do not need; no longer logging them\n"));
}

TEST_F(ConnectionTest, StopFromAnotherTaskWakesTheReader) {
  Open();
  // A callback that owns the connection would keep it alive for ever; Stop
  // drops it, also when it is set after Stop.
  On([this](Connection& c) { c.SetOnAvailabilityChanged([c = conn_] {}); });
  std::thread a([c = conn_] { c->Stop(); });
  std::thread b([c = conn_] { c->Stop(); });
  a.join();
  b.join();
  On([this](Connection& c) { c.SetOnAvailabilityChanged([c = conn_] {}); });
  EXPECT_TRUE(remote_->WaitClosed());
  EXPECT_TRUE(WaitEnded());
  conn_->Stop();
  On([](Connection& c) {
    EXPECT_FALSE(c.IsConnected());
    EXPECT_TRUE(c.IsStopped());
    EXPECT_EQ(c.RequestPiece(0, 0, 16384).error().Message(), "connection stopped");
    EXPECT_FALSE(c.SendInterested());
  });
  Finish();
}

// The end callback runs once the reader has ended, on its own when the
// remote goes, and at once for one set after that: a peer is let go either way.
TEST_F(ConnectionTest, EndCallbackRunsOnceTheReaderEnds) {
  Open();
  std::promise<void> first, second;
  On([&](Connection& c) { c.SetOnEnded([&] { first.set_value(); }); });
  remote_.reset();  // the remote closes its end
  ASSERT_EQ(first.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(On([](Connection& c) { return c.IsStopped(); }));
  On([&](Connection& c) { c.SetOnEnded([&] { second.set_value(); }); });
  EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
  Finish();
}

// Interested messages and requests asked for from two threads, through the
// loop, and keep-alives from the message task: every frame arrives whole.
TEST_F(ConnectionTest, ConcurrentWritesNeverInterleave) {
  Open({.KeepAliveInterval = 1ms});
  ASSERT_TRUE(remote_->Send(Frame(1)));
  ASSERT_TRUE(WaitAvailability(1));
  constexpr int kPerTask = 500;
  std::atomic<int> interested{0}, requests{0}, bad{0};
  std::atomic<int> requestsQueued{-1};  // known once every request is queued
  std::thread reader([&] {
    while (interested < 2 * kPerTask || requests != requestsQueued) {
      auto f = remote_->ReadFrame(5s);
      if (!f) return;
      if (*f == Bytes{0, 0, 0, 1, 2}) {
        ++interested;
      } else if (f->size() == 17 && (*f)[4] == 6) {
        ++requests;
      } else if (*f != Bytes{0, 0, 0, 0}) {
        ++bad;
      }
    }
  });
  auto sendInterested = [&] {
    for (int i = 0; i < kPerTask; ++i) EXPECT_TRUE(On([](Connection& c) { return c.SendInterested(); }));
  };
  std::thread s1(sendInterested), s2(sendInterested);
  int queued = 0;
  for (int i = 0; i < 2000; ++i) queued += On([i](Connection& c) { return c.RequestPiece(i, 0, 16384); }).has_value();
  requestsQueued = queued;
  s1.join();
  s2.join();
  reader.join();
  EXPECT_EQ(interested, 2 * kPerTask);
  EXPECT_EQ(requests, queued);
  EXPECT_GT(queued, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(On([](Connection& c) { return c.IsInteresting(); }));
}

}  // namespace
}  // namespace peer
