#include "internal/peer/protocol.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/peer/test_util.hpp"

namespace peer {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::U32;

// Starts with bytes a terminal would act on.
const common::Bytes20 kID{0x1b, '[', '3', '1', 'm', 'Q', 'W', '-', 'x', 'y', 'z'};
const std::string kName = "1b5b33316d51572d";

std::optional<Message> M(uint8_t id, const Bytes& payload = {}) {
  return NewMessage(id, common::BufferView::Copy(payload));
}

// Handles msgs in turn, capturing what they print; stops at the first error.
struct Handling {
  std::string out;
  std::string error;
  Handled last;
};
Handling Drive(Protocol& p, const std::vector<std::optional<Message>>& msgs) {
  Handling r;
  ::testing::internal::CaptureStdout();
  for (const auto& msg : msgs) {
    r.last = Handled{};
    if (auto st = p.Handle(msg, r.last); !st) {
      r.error = st.error().Message();
      break;
    }
  }
  std::fflush(stdout);
  r.out = ::testing::internal::GetCapturedStdout();
  return r;
}

// Each message on its own, after what came before it: the line it prints
// (or its error), the state it leaves and what it hands on.
TEST(ProtocolTest, MessageTable) {
  const std::string peer = "Peer " + kName;
  struct Row {
    const char* name;
    int64_t numPieces;
    int64_t sent;  // requests sent first
    std::vector<std::optional<Message>> msgs;
    std::string error;  // of the last message; empty: none
    std::string out;    // everything printed
    bool choked = true;
    bool interested = false;
    Bytes bitfield = {};
    int64_t requestsOut = 0;
    bool availability = false;  // handed on by the last message
    bool dropUnsent = false;
    int64_t block = -1;  // the piece of the block handed on; -1: none
  } rows[] = {
      {"keep-alive", 0, 0, {std::nullopt}, "", ""},
      {"unchoke", 0, 0, {M(MsgUnchoke)}, "", peer + " unchoked us\n", false, false, {}, 0, true},
      {"choke drops what is out and unsent", 0, 3, {M(MsgUnchoke), M(MsgChoke)}, "",
       peer + " unchoked us\n" + peer + " choked us\n", true, false, {}, 0, true, true},
      {"interested, then not", 0, 0, {M(MsgInterested), M(MsgNotInterested)}, "",
       peer + " is interested in our pieces\n" + peer + " is not interested in our pieces\n"},
      {"interested", 0, 0, {M(MsgInterested)}, "", peer + " is interested in our pieces\n", true, true},
      {"have, piece count unknown: not kept", 0, 0, {M(MsgHave, U32(3))}, "", peer + " has piece 3\n", true,
       false, {}, 0, true},
      {"have, piece count known", 11, 0, {M(MsgHave, U32(10))}, "", peer + " has piece 10\n", true, false,
       {0x00, 0x20}, 0, true},
      {"have past the end makes no bitfield", 11, 0, {M(MsgHave, U32(11))}, "", peer + " has piece 11\n",
       true, false, {}, 0, true},
      {"bitfield, then a have", 0, 0, {M(MsgBitfield, {0x80, 0}), M(MsgHave, U32(9))}, "",
       peer + " sent bitfield of length 2\n" + peer + " has piece 9\n", true, false, {0x80, 0x40}, 0, true},
      {"piece asked for", 0, 2, {M(MsgPiece, Cat({U32(4), U32(16384), Bytes(5, 1)}))}, "",
       "Received piece 4, begin 16384, length 5 from peer " + kName + "\n", true, false, {}, 1, false, false,
       4},
      {"piece nobody asked for", 0, 0, {M(MsgPiece, Cat({U32(6), U32(0), Bytes(1, 1)}))}, "",
       "Received piece 6, begin 0, length 1 from peer " + kName + "\n", true, false, {}, 0, false, false, 6},
      {"request while we choke", 0, 0, {M(MsgRequest, Cat({U32(1), U32(2), U32(16384)}))}, "",
       "Ignoring request from choked peer " + kName + "\n"},
      {"cancel", 0, 0, {M(MsgCancel, Cat({U32(3), U32(16384), U32(16384)}))}, "",
       peer + " cancelled request for piece 3, begin 16384, length 16384\nTODO: Cancel upload for piece 3 to peer " +
           kName + "\n"},
      {"port", 0, 0, {M(MsgPort, {0x1a, 0xe1})}, "", peer + " DHT port: 6881\n"},
      {"unknown id, escaped", 0, 0, {M(20, {1, 2, 3})}, "",
       "Unknown message ID 20 from peer \\x1b[31mQW-, payload length: 3\n"},
      {"have, 5 bytes", 0, 0, {M(MsgHave, Bytes(5, 0))}, "invalid have message payload length: 5", ""},
      {"empty bitfield", 0, 0, {M(MsgBitfield)}, "empty bitfield message", ""},
      {"request, length 0", 0, 0, {M(MsgRequest, Cat({U32(1), U32(2), U32(0)}))},
       "invalid request parameters: index=1, begin=2, length=0", ""},
      {"request, 13 bytes", 0, 0, {M(MsgRequest, Bytes(13, 1))}, "invalid request message payload length: 13", ""},
      {"piece, 8 bytes", 0, 1, {M(MsgPiece, Bytes(8, 0))}, "invalid piece message payload length: 8", "", true,
       false, {}, 1},
      {"cancel, 11 bytes", 0, 0, {M(MsgCancel, Bytes(11, 0))}, "invalid cancel message payload length: 11", ""},
      {"port, 3 bytes", 0, 0, {M(MsgPort, Bytes(3, 0))}, "invalid port message payload length: 3", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Protocol p(row.numPieces);
    p.SetRemote(kID);
    p.RequestsSent(row.sent);
    const Handling r = Drive(p, row.msgs);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(p.Choked(), row.choked);
    EXPECT_EQ(p.Interested(), row.interested);
    EXPECT_EQ(p.Bitfield(), row.bitfield);
    EXPECT_EQ(p.RequestsOut(), row.requestsOut);
    EXPECT_EQ(r.last.AvailabilityChanged, row.availability);
    EXPECT_EQ(r.last.DropUnsent, row.dropUnsent);
    EXPECT_EQ(r.last.Block ? r.last.Block->PieceIndex : -1, row.block);
    EXPECT_TRUE(p.Choking());  // nothing is ever served
  }
}

// The messages of the extension protocol and the fast extension, by which
// extensions the connection speaks: the line each prints (or its error),
// the state it leaves and what it hands on.
TEST(ProtocolTest, ExtensionMessageTable) {
  const std::string peer = "Peer " + kName;
  enum Spoken { kNone, kOfferedOnly, kBoth };
  const auto ext = [](uint8_t id, const std::string& body) {
    Bytes payload{id};
    payload.insert(payload.end(), body.begin(), body.end());
    return M(MsgExtended, payload);
  };
  struct Row {
    const char* name;
    Spoken spoken;
    int64_t sent;  // requests sent first
    std::vector<std::optional<Message>> msgs;
    std::string error;  // of the last message; empty: none
    std::string out;    // everything printed
    Bytes bitfield = {};
    int64_t requestsOut = 0;
    bool availability = false;  // handed on by the last message
    bool dropUnsent = false;
    int64_t rejected = -1;  // the piece of the rejected request handed on; -1: none
    int64_t allowedFast = -1;
    std::optional<int64_t> reqq = std::nullopt;
    std::optional<std::string> yourip = std::nullopt;
  } rows[] = {
      {"have all", kBoth, 0, {M(MsgHaveAll)}, "", peer + " has all pieces\n", {0xff, 0xe0}, 0, true},
      {"have none after a bitfield", kBoth, 0, {M(MsgBitfield, {0xff, 0xff}), M(MsgHaveNone)}, "",
       peer + " sent bitfield of length 2\n" + peer + " has no pieces\n", {0, 0}, 0, true},
      {"have all with a payload", kBoth, 0, {M(MsgHaveAll, {1})}, "invalid have all message payload length: 1", ""},
      {"choke keeps what is out", kBoth, 3, {M(MsgUnchoke), M(MsgChoke)}, "",
       peer + " unchoked us\n" + peer + " choked us\n", {}, 3, true},
      {"reject of a request out", kBoth, 2, {M(MsgRejectRequest, Cat({U32(4), U32(16384), U32(16384)}))}, "",
       peer + " rejected request for piece 4, begin 16384, length 16384\n", {}, 1, false, false, 4},
      {"reject with nothing out", kBoth, 0, {M(MsgRejectRequest, Cat({U32(5), U32(0), U32(1)}))}, "",
       peer + " rejected request for piece 5, begin 0, length 1\n", {}, 0, false, false, 5},
      {"reject, 11 bytes", kBoth, 1, {M(MsgRejectRequest, Bytes(11, 0))},
       "invalid reject request message payload length: 11", "", {}, 1},
      {"allowed fast", kBoth, 0, {M(MsgAllowedFast, U32(7))}, "", peer + " allows piece 7 while choking us\n", {}, 0,
       false, false, -1, 7},
      {"allowed fast past the end is not kept", kBoth, 0, {M(MsgAllowedFast, U32(11))}, "",
       peer + " allows piece 11 while choking us\n"},
      {"suggest", kBoth, 0, {M(MsgSuggestPiece, U32(2))}, "", peer + " suggests piece 2\n"},
      {"suggest, 5 bytes", kBoth, 0, {M(MsgSuggestPiece, Bytes(5, 0))}, "invalid suggest piece message payload length: 5",
       ""},
      {"fast message, offered by us only", kOfferedOnly, 0, {M(MsgHaveAll)},
       "fast extension message 14 from a peer that did not offer it", ""},
      {"fast message, offered by neither", kNone, 0, {M(MsgRejectRequest, Bytes(12, 0))}, "",
       "Unknown message ID 16 from peer \\x1b[31mQW-, payload length: 12\n"},
      {"extension handshake", kBoth, 0,
       {ext(0, "d4:reqqi9999e1:v5:\x1b[31m6:yourip4:" + std::string("\x0a\0\0\x07", 4) + "e")}, "",
       peer + " sent extension handshake: client \\x1b[31m, reqq 9999\n", {}, 0, false, false, -1, -1, 9999,
       "10.0.0.7"},
      {"a second handshake updates what it names", kBoth, 0,
       {ext(0, "d4:reqqi20e6:yourip4:" + std::string("\x0a\0\0\x07", 4) + "e"), ext(0, "d4:reqqi30ee")}, "",
       peer + " sent extension handshake: client unknown, reqq 20\n" + peer +
           " sent extension handshake: client unknown, reqq 30\n",
       {}, 0, false, false, -1, -1, 30, "10.0.0.7"},
      {"extension handshake, not a dictionary", kBoth, 0, {ext(0, "i1e")}, "extension handshake is not a dictionary",
       ""},
      {"unknown extended message", kBoth, 0, {ext(3, "abc")}, "",
       "Unknown extended message ID 3 from peer " + kName + ", payload length: 3\n"},
      {"empty extended message", kBoth, 0, {M(MsgExtended)}, "empty extended message", ""},
      {"extended message, not offered by the remote", kOfferedOnly, 0, {ext(0, "de")}, "",
       "Unknown message ID 20 from peer \\x1b[31mQW-, payload length: 3\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Protocol p(11);
    p.SetRemote(kID);
    p.SetExtensions(row.spoken != kNone, row.spoken == kBoth, row.spoken == kBoth);
    p.RequestsSent(row.sent);
    const Handling r = Drive(p, row.msgs);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(p.Bitfield(), row.bitfield);
    EXPECT_EQ(p.RequestsOut(), row.requestsOut);
    EXPECT_EQ(r.last.AvailabilityChanged, row.availability);
    EXPECT_EQ(r.last.DropUnsent, row.dropUnsent);
    EXPECT_EQ(r.last.Rejected ? r.last.Rejected->PieceIndex : -1, row.rejected);
    for (int64_t i = 0; i < 12; ++i) EXPECT_EQ(p.AllowedFast(i), i == row.allowedFast) << i;
    EXPECT_EQ(p.RemoteRequestLimit(), row.reqq);
    EXPECT_EQ(p.ReportedAddress(), row.yourip);
  }
}

// A have all with the piece count unknown records nothing it cannot size.
TEST(ProtocolTest, HaveAllWithoutPieceCount) {
  Protocol p;
  p.SetExtensions(true, true, true);
  const Handling r = Drive(p, {M(MsgHaveAll)});
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(p.Bitfield().empty());
  EXPECT_TRUE(r.last.AvailabilityChanged);
}

// The block handed on is the frame's own bytes, not a copy.
TEST(ProtocolTest, BlockIsAViewOfTheFrame) {
  Protocol p;
  auto msg = M(MsgPiece, Cat({U32(1), U32(32), Bytes(3, 7)}));
  Handled h;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(p.Handle(msg, h));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(h.Block);
  EXPECT_EQ(h.Block->Begin, 32);
  EXPECT_EQ(h.Block->Data.str(), std::string(3, '\x07'));
  EXPECT_EQ(h.Block->Data.data(), msg->Payload.data() + 8);
}

// Messages that change nothing are logged up to a bound, which says so once;
// those that change something are logged still.
TEST(ProtocolTest, NoiseLinesAreBounded) {
  Protocol p;
  p.SetRemote(kID);
  std::vector<std::optional<Message>> msgs{M(MsgBitfield, {0x80})};
  for (int i = 0; i < 150; ++i) msgs.push_back(M(MsgHave, U32(0)));  // it had piece 0
  msgs.push_back(M(MsgUnchoke));
  const Handling r = Drive(p, msgs);
  const std::string have = "Peer " + kName + " has piece 0\n";
  std::string want = "Peer " + kName + " sent bitfield of length 1\n";
  for (int i = 0; i < 100; ++i) want += have;
  want += "Peer " + kName + " sends many messages we do not need; no longer logging them\n";
  want += "Peer " + kName + " unchoked us\n";
  EXPECT_EQ(r.out, want);
}

// IsUseful: a piece it has that we lack, below the torrent's end.
TEST(ProtocolTest, IsUseful) {
  Protocol p;
  EXPECT_FALSE(p.IsUseful({}, 16));  // no bitfield yet
  ::testing::internal::CaptureStdout();
  Handled h;
  ASSERT_TRUE(p.Handle(M(MsgBitfield, {0, 0x40}), h));  // piece 9
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(p.IsUseful({}, 16));
  EXPECT_TRUE(p.IsUseful({{9, false}}, 16));
  EXPECT_FALSE(p.IsUseful({{9, true}}, 16));
  EXPECT_FALSE(p.IsUseful({}, 9));
}

}  // namespace
}  // namespace peer
