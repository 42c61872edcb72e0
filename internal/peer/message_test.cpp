#include "internal/peer/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "internal/peer/test_util.hpp"

namespace peer {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Frame;
using testing::PieceFrame;
using testing::U32;

Bytes ToBytes(const common::BufferView& v) { return Bytes(v.data(), v.data() + v.size()); }

TEST(MessageTest, SerializeFrames) {
  struct Case {
    const char* name;
    std::optional<Message> msg;
    Bytes want;
  } cases[] = {
      {"keep-alive", std::nullopt, {0, 0, 0, 0}},
      {"interested", NewInterestedMessage(), {0, 0, 0, 1, 2}},
      {"request",
       NewRequestMessage(1, 16384, 16384),
       {0, 0, 0, 0x0d, 6, 0, 0, 0, 1, 0, 0, 0x40, 0, 0, 0, 0x40, 0}},
      {"payload", NewMessage(MsgBitfield, common::BufferView::Copy(Bytes{0xff, 0x01})),
       {0, 0, 0, 3, 5, 0xff, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(Serialize(c.msg), c.want) << c.name;
}

// Every stream is also read one byte per read, to cross every boundary.
// The frames of `stream` read as the network loop reads them: bytes fed in
// at most `step` at a time into the room the reader offers; at the end, the
// error the stream's end makes.
std::vector<common::Result<std::optional<Message>>> FedFrames(const Bytes& stream, std::size_t step,
                                                              std::size_t limit = kDefaultMaxFrameSize) {
  FrameReader r(limit);
  std::vector<common::Result<std::optional<Message>>> out;
  std::size_t at = 0;
  for (;;) {
    auto taken = r.TakeBuffered();
    if (!taken) {
      out.emplace_back(std::move(taken).error());
      return out;
    }
    if (taken->ready) {
      out.emplace_back(std::move(taken->msg));
      continue;
    }
    if (at == stream.size()) {
      out.emplace_back(r.EndError());
      return out;
    }
    const std::span<uint8_t> space = r.Space();
    const std::size_t n = std::min({space.size(), step, stream.size() - at});
    std::memcpy(space.data(), stream.data() + at, n);
    at += n;
    r.Filled(n);
  }
}

TEST(MessageTest, DeserializeFrames) {
  struct Case {
    const char* name;
    Bytes stream;
    std::optional<uint8_t> id;  // nullopt: keep-alive
    Bytes payload;
  } cases[] = {
      {"keep-alive", {0, 0, 0, 0}, std::nullopt, {}},
      {"choke, empty payload", {0, 0, 0, 1, 0}, 0, {}},
      {"have 7", {0, 0, 0, 5, 4, 0, 0, 0, 7}, 4, {0, 0, 0, 7}},
      {"unknown id 20", {0, 0, 0, 4, 20, 1, 2, 3}, 20, {1, 2, 3}},
      {"trailing bytes left unread", {0, 0, 0, 1, 1, 0, 0}, 1, {}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {SIZE_MAX, std::size_t{1}}) {
      MemoryStream s(c.stream, step);
      FrameReader r(s);
      auto got = DeserializeMessage(r);
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      ASSERT_EQ(got->has_value(), c.id.has_value()) << c.name;
      if (c.id) {
        EXPECT_EQ((*got)->ID, *c.id) << c.name;
        EXPECT_EQ(ToBytes((*got)->Payload), c.payload) << c.name;
      }
    }
  }
}

TEST(MessageTest, ReadFailures) {
  struct Case {
    const char* name;
    Bytes stream;
    common::ErrorKind kind;
    std::string message;
  } cases[] = {
      {"empty stream: orderly end", {}, common::ErrorKind::EndOfStream, "EOF"},
      {"half a length prefix", {0, 0}, common::ErrorKind::UnexpectedEnd, "unexpected EOF"},
      // The body's first byte never came: an orderly end as well.
      {"prefix without body", {0, 0, 0, 5}, common::ErrorKind::EndOfStream, "EOF"},
      {"part of a body", {0, 0, 0, 5, 4, 0}, common::ErrorKind::UnexpectedEnd, "unexpected EOF"},
      {"4 GiB length prefix", {0xff, 0xff, 0xff, 0xff}, common::ErrorKind::Generic,
       "frame length 4294967295 exceeds the limit of 131073 bytes"},
      {"one past the limit", U32(kDefaultMaxFrameSize + 1), common::ErrorKind::Generic,
       "frame length 131074 exceeds the limit of 131073 bytes"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {SIZE_MAX, std::size_t{1}}) {
      MemoryStream s(c.stream, step);
      FrameReader r(s);
      auto got = DeserializeMessage(r);
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Kind(), c.kind) << c.name;
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
      // Fed from outside, the same end and the same error.
      auto fed = FedFrames(c.stream, step);
      ASSERT_EQ(fed.size(), 1u) << c.name;
      ASSERT_FALSE(fed[0]) << c.name;
      EXPECT_EQ(fed[0].error().Kind(), c.kind) << c.name;
      EXPECT_EQ(fed[0].error().Message(), c.message) << c.name;
    }
  }
}

TEST(MessageTest, LimitAdmitsBlockAndLargeBitfield) {
  const Bytes bitfield(kDefaultMaxFrameSize - 1, 0xff);
  const Bytes stream = Cat({PieceFrame(1, 0, kMaxBlockLength), Frame(MsgBitfield, bitfield)});
  MemoryStream s(stream);
  FrameReader r(s);
  auto piece = DeserializeMessage(r);
  ASSERT_TRUE(piece);
  EXPECT_EQ((*piece)->Payload.size(), kMaxBlockLength + 8);
  auto bits = DeserializeMessage(r);
  ASSERT_TRUE(bits) << bits.error().Message();
  EXPECT_EQ((*bits)->Payload.size(), bitfield.size());

  // A smaller limit refuses what the default takes.
  MemoryStream s2(stream);
  FrameReader small(s2, kMaxBlockLength + 9);
  EXPECT_TRUE(DeserializeMessage(small));
  EXPECT_FALSE(DeserializeMessage(small));
}

// Many frames of varied sizes, read with reads that cut them everywhere:
// each must come out intact, in order, whatever chunk it was read into.
TEST(MessageTest, LongStreamsSurviveChunkBoundaries) {
  Bytes stream;
  std::vector<Bytes> payloads;
  for (uint32_t i = 0; i < 120; ++i) {
    const std::size_t len = (i * 7919) % (kMaxBlockLength + 1);
    Bytes p = Cat({U32(i), U32(i * 16384)});
    for (std::size_t j = 0; j < len; ++j) p.push_back(static_cast<uint8_t>(i + j));
    stream = Cat({stream, Frame(MsgPiece, p), {0, 0, 0, 0}});
    payloads.push_back(std::move(p));
  }
  for (std::size_t step : {SIZE_MAX, std::size_t{4093}, std::size_t{3}}) {
    MemoryStream s(stream, step);
    FrameReader r(s);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      auto m = DeserializeMessage(r);
      ASSERT_TRUE(m && m->has_value()) << "frame " << i << " step " << step;
      ASSERT_EQ(ToBytes((*m)->Payload), payloads[i]) << "frame " << i << " step " << step;
      auto keepAlive = DeserializeMessage(r);
      ASSERT_TRUE(keepAlive && !keepAlive->has_value());
    }
    auto end = DeserializeMessage(r);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Kind(), common::ErrorKind::EndOfStream);

    const auto fed = FedFrames(stream, step);
    ASSERT_EQ(fed.size(), 2 * payloads.size() + 1) << "step " << step;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      ASSERT_TRUE(fed[2 * i] && fed[2 * i]->has_value()) << "fed frame " << i << " step " << step;
      ASSERT_EQ(ToBytes((*fed[2 * i])->Payload), payloads[i]) << "fed frame " << i << " step " << step;
      ASSERT_TRUE(fed[2 * i + 1] && !fed[2 * i + 1]->has_value());
    }
    ASSERT_FALSE(fed.back());
    EXPECT_EQ(fed.back().error().Kind(), common::ErrorKind::EndOfStream);
  }
}

TEST(MessageTest, PayloadParsers) {
  const auto view = [](Bytes b) { return common::BufferView::Copy(b); };

  auto have = ParseHaveMessage(Bytes{0, 0, 0, 7});
  ASSERT_TRUE(have);
  EXPECT_EQ(*have, 7u);

  auto piece = ParsePieceMessage(view({0, 0, 0, 2, 0, 0, 0x40, 0, 9, 8}));
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->Index, 2u);
  EXPECT_EQ(piece->Begin, 16384u);
  EXPECT_EQ(ToBytes(piece->Data), (Bytes{9, 8}));
  auto emptyBlock = ParsePieceMessage(view(Bytes(8, 0)));
  ASSERT_TRUE(emptyBlock);
  EXPECT_TRUE(emptyBlock->Data.empty());

  auto req = ParseRequestMessage(Cat({U32(1), U32(2), U32(0xffffffff)}));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Index, 1u);
  EXPECT_EQ(req->Begin, 2u);
  EXPECT_EQ(req->Length, 0xffffffffu);
  auto cancel = ParseCancelMessage(Cat({U32(3), U32(4), U32(5)}));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->Length, 5u);

  auto port = ParsePortMessage(Bytes{0x1a, 0xe1});
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 6881);
  auto allowed = ParsePieceIndexMessage(Bytes{0, 1, 0, 2});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, 0x10002u);
  auto reject = ParseRejectMessage(Cat({U32(6), U32(7), U32(8)}));
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->Index, 6u);
  EXPECT_EQ(reject->Begin, 7u);
  EXPECT_EQ(reject->Length, 8u);

  EXPECT_EQ(ParseHaveMessage(Bytes(5, 0)).error().Message(), "invalid have message length: 5");
  EXPECT_EQ(ParsePieceMessage(view(Bytes(7, 0))).error().Message(), "piece message too short: 7");
  EXPECT_EQ(ParseRequestMessage(Bytes(11, 0)).error().Message(),
            "invalid request message length: 11");
  EXPECT_EQ(ParseCancelMessage(Bytes(13, 0)).error().Message(),
            "invalid request message length: 13");
  EXPECT_EQ(ParsePortMessage(Bytes(3, 0)).error().Message(), "invalid port message length: 3");
  EXPECT_EQ(ParsePieceIndexMessage(Bytes(3, 0)).error().Message(), "invalid piece index message length: 3");
  EXPECT_EQ(ParseRejectMessage(Bytes(0)).error().Message(), "invalid request message length: 0");
}

// The block handed on is a view into the frame's own buffer.
TEST(MessageTest, BlockIsAViewIntoTheFrame) {
  const Bytes stream = PieceFrame(0, 0, 100, 0x5a);
  MemoryStream s(stream);
  FrameReader r(s);
  auto m = DeserializeMessage(r);
  ASSERT_TRUE(m && m->has_value());
  auto piece = ParsePieceMessage((*m)->Payload);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->Data.data(), (*m)->Payload.data() + 8);
}

// A frame body that arrives over several reads is announced with its id
// after each read that leaves it incomplete; a frame read whole, a length
// prefix or a keep-alive is not.
TEST(MessageTest, PartialBodiesAreAnnounced) {
  const struct {
    const char* name;
    Bytes stream;
    std::size_t step;
    std::vector<uint8_t> want;
  } cases[] = {
      {"piece in one read", PieceFrame(0, 0, 20, 1), SIZE_MAX, {}},
      {"piece in 8-byte reads", PieceFrame(0, 0, 20, 1), 8, {MsgPiece, MsgPiece, MsgPiece}},
      {"keep-alive a byte at a time", {0, 0, 0, 0}, 1, {}},
      {"have a byte at a time", {0, 0, 0, 5, 4, 0, 0, 0, 7}, 1, {4, 4, 4, 4}},
  };
  for (const auto& c : cases) {
    MemoryStream s(c.stream, c.step);
    FrameReader r(s);
    std::vector<uint8_t> got;
    r.SetOnPartialBody([&](uint8_t id) { got.push_back(id); });
    ASSERT_TRUE(DeserializeMessage(r)) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace peer
