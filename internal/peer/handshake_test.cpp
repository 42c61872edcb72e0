#include "internal/peer/handshake.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/peer/connection.hpp"
#include "internal/peer/test_util.hpp"

namespace peer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(HandshakeTest, SerializeLayout) {
  EXPECT_EQ(NewHandshake(kInfoHash, kOurID).Serialize(), HandshakeBytes(kInfoHash, kOurID));
}

// Offering the extensions sets their two bits and no other; the bits a
// remote set are read back as they came.
TEST(HandshakeTest, ReservedBits) {
  Bytes want = HandshakeBytes(kInfoHash, kOurID);
  want[1 + kProtocolName.size() + 5] = 0x10;
  want[1 + kProtocolName.size() + 7] = 0x04;
  const Handshake ours = NewHandshake(kInfoHash, kOurID, true);
  EXPECT_EQ(ours.Serialize(), want);
  EXPECT_TRUE(OffersExtensionProtocol(ours.Bits));
  EXPECT_TRUE(OffersFastExtension(ours.Bits));
  EXPECT_FALSE(OffersExtensionProtocol(NewHandshake(kInfoHash, kOurID).Bits));
  EXPECT_FALSE(OffersFastExtension(NewHandshake(kInfoHash, kOurID).Bits));

  Bytes theirs = HandshakeBytes(kInfoHash, kTheirID);
  for (int i = 0; i < 8; ++i) theirs[1 + kProtocolName.size() + i] = static_cast<uint8_t>(i + 1);
  auto got = DeserializeHandshake(theirs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Bits, (Reserved{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(HandshakeTest, Deserialize) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: success
  } cases[] = {
      {"valid, extension bits set", HandshakeBytes(kInfoHash, kTheirID, kProtocolName, 0xff), ""},
      {"two trailing bytes ignored", Cat({HandshakeBytes(kInfoHash, kTheirID), {1, 2}}), ""},
      {"67 bytes", Bytes(67, 19), "handshake too short: 67 bytes"},
      {"length 18", Cat({HandshakeBytes(kInfoHash, kTheirID, "BitTorrent protoco"), {0}}),
       "invalid protocol string length: 18"},
      {"one letter off", HandshakeBytes(kInfoHash, kTheirID, "BitTorrent protocoL"),
       "invalid protocol string: BitTorrent protocoL"},
      {"control bytes escaped", HandshakeBytes(kInfoHash, kTheirID, "\x1b[2Jorrent protocol"),
       "invalid protocol string: \\x1b[2Jorrent protocol"},
  };
  for (const auto& c : cases) {
    auto got = DeserializeHandshake(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Pstr, kProtocolName) << c.name;
      EXPECT_EQ(got->InfoHash, kInfoHash) << c.name;
      EXPECT_EQ(got->PeerID, kTheirID) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

Bytes Prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

// The remote's side of each exchange is scripted; our handshake must arrive
// whole, and the socket must leave without a deadline whatever happened.
TEST(HandshakeTest, PerformHandshakeOverLoopback) {
  struct Case {
    const char* name;
    Bytes answer;
    bool closeAfter;
    std::string error;  // empty: success
    common::ErrorKind kind;
  } cases[] = {
      {"valid, reserved bits set", HandshakeBytes(kInfoHash, kTheirID, kProtocolName, 0x10), false,
       "", common::ErrorKind::Generic},
      {"closes without answering", {}, true,
       "failed to read pstrlen: the peer closed the connection before answering the handshake (EOF)",
       common::ErrorKind::EndOfStream},
      {"never answers", {}, false, "failed to read pstrlen: i/o timeout",
       common::ErrorKind::Timeout},
      {"40 bytes then close", Prefix(HandshakeBytes(kInfoHash, kTheirID), 40), true,
       "failed to read handshake: unexpected EOF", common::ErrorKind::UnexpectedEnd},
      {"wrong protocol name", HandshakeBytes(kInfoHash, kTheirID, "BitTorrent protocoL"), false,
       "failed to parse handshake: invalid protocol string: BitTorrent protocoL",
       common::ErrorKind::Generic},
      {"other torrent", HandshakeBytes(Fill(0x99), kTheirID), false, "info hash mismatch",
       common::ErrorKind::Generic},
  };
  for (const auto& c : cases) {
    auto [sock, remote] = testing::ConnectedPair();
    ASSERT_TRUE(remote->Send(c.answer));
    if (c.closeAfter) ::shutdown(remote->fd(), SHUT_WR);
    const auto start = std::chrono::steady_clock::now();
    auto got = PerformHandshake(*sock, kInfoHash, kOurID, 300ms);
    EXPECT_EQ(remote->Read(68), HandshakeBytes(kInfoHash, kOurID)) << c.name;
    EXPECT_EQ(sock->GetDeadline(), Socket::Clock::time_point::max()) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->PeerID, kTheirID) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_TRUE(got.error().Is(c.kind)) << c.name;
    if (c.kind == common::ErrorKind::Timeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << c.name;
    }
  }
}

// A length byte of 18 ends the exchange after that one byte: the rest of the
// remote's bytes are still unread in the socket.
TEST(HandshakeTest, WrongLengthByteIsReadAlone) {
  auto [sock, remote] = testing::ConnectedPair();
  const Bytes answer = HandshakeBytes(kInfoHash, kTheirID, "BitTorrent protoco");
  ASSERT_TRUE(remote->Send(answer));
  auto got = PerformHandshake(*sock, kInfoHash, kOurID, 2s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid protocol string length: 18");
  Bytes rest(answer.size() - 1);
  ASSERT_TRUE(sock->ReadFull(rest));
  EXPECT_EQ(rest, Bytes(answer.begin() + 1, answer.end()));
}

}  // namespace
}  // namespace peer
