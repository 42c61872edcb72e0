#include "internal/torrent/download.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/peer/connection.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kPieceLength = 32768;  // two blocks per piece

struct Content {
  std::vector<uint8_t> bytes;
  torrent::Torrent torrent;
};

Content makeContent(int64_t length) {
  Content c;
  std::mt19937 rng(7);
  c.bytes.resize(static_cast<size_t>(length));
  for (auto& b : c.bytes) b = static_cast<uint8_t>(rng());
  auto info = std::make_shared<torrent::Info>();
  info->Name = "data.bin";
  info->PieceLength = kPieceLength;
  info->Length = length;
  for (int64_t off = 0; off < length; off += kPieceLength) {
    common::Bytes20 h;
    SHA1(c.bytes.data() + off, static_cast<size_t>(std::min(kPieceLength, length - off)), h.data());
    info->Pieces.push_back(h);
  }
  c.torrent.Announce = "http://127.0.0.1:1/announce";
  c.torrent.Info = info;
  for (int i = 0; i < 20; ++i) c.torrent.InfoHash[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  return c;
}

// How a scripted remote peer misbehaves.
struct Script {
  std::string id = "-SC0001-000000000000";
  std::function<bool(int64_t)> has = [](int64_t) { return true; };
  std::chrono::milliseconds bitfieldDelay{0};
  int chokeAfterBlocks = -1;       // then stays choking
  int disconnectAfterBlocks = -1;  // then closes the socket
  bool silent = false;             // never answers requests
  int64_t corruptPiece = -1;       // every block of this piece arrives damaged
};

// A remote peer on a loopback socket that seeds `content` as scripted.
class ScriptedPeer {
 public:
  ScriptedPeer(const Content& content, Script script) : content_(content), script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (fd_ >= 0) ::close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every request received, as (piece, begin), in arrival order.
  std::vector<std::pair<int64_t, int64_t>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Interested() { return interested_; }

 private:
  bool readFull(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void writeAll(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t w = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
  static void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  }
  void sendMessage(uint8_t id, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame;
    put32(frame, static_cast<uint32_t>(payload.size() + 1));
    frame.push_back(id);
    frame.insert(frame.end(), payload.begin(), payload.end());
    writeAll(frame);
  }

  void serve() {
    fd_ = ::accept(listener_, nullptr, nullptr);
    if (fd_ < 0) return;
    uint8_t hs[68];
    if (!readFull(hs, sizeof hs)) return;
    std::vector<uint8_t> reply(hs, hs + 48);
    std::fill(reply.begin() + 20, reply.begin() + 28, 0);
    reply.insert(reply.end(), script_.id.begin(), script_.id.end());
    writeAll(reply);

    const int64_t pieces = static_cast<int64_t>(content_.torrent.Info->Pieces.size());
    std::vector<uint8_t> bitfield(static_cast<size_t>((pieces + 7) / 8));
    for (int64_t i = 0; i < pieces; ++i) {
      if (script_.has(i)) bitfield[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    // Like real peers, it unchokes only once we say we are interested.
    std::thread late;
    if (script_.bitfieldDelay.count() == 0) {
      sendMessage(5, bitfield);
    } else {
      late = std::thread([this, bitfield] {
        std::this_thread::sleep_for(script_.bitfieldDelay);
        sendMessage(5, bitfield);
      });
    }
    serveRequests();
    if (late.joinable()) late.join();
  }

  void serveRequests() {
    int served = 0;
    bool choking = false;
    while (!stop_) {
      uint8_t len[4];
      if (!readFull(len, 4)) return;
      const uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3];
      if (n == 0) continue;
      std::vector<uint8_t> body(n);
      if (!readFull(body.data(), n)) return;
      if (body[0] == 2 && interested_++ == 0 && !choking) sendMessage(1, {});
      if (body[0] != 6 || n != 13) continue;
      auto get = [&](size_t at) {
        return (int64_t(body[at]) << 24) | (int64_t(body[at + 1]) << 16) | (int64_t(body[at + 2]) << 8) | body[at + 3];
      };
      const int64_t index = get(1), begin = get(5), length = get(9);
      {
        std::lock_guard lock(mu_);
        requests_.emplace_back(index, begin);
      }
      if (script_.silent || choking) continue;
      std::vector<uint8_t> payload;
      put32(payload, static_cast<uint32_t>(index));
      put32(payload, static_cast<uint32_t>(begin));
      const size_t at = static_cast<size_t>(index * kPieceLength + begin);
      payload.insert(payload.end(), content_.bytes.begin() + static_cast<long>(at),
                     content_.bytes.begin() + static_cast<long>(at + static_cast<size_t>(length)));
      if (index == script_.corruptPiece) payload.back() ^= 0xff;
      sendMessage(7, payload);
      ++served;
      if (served == script_.chokeAfterBlocks) {
        sendMessage(0, {});
        choking = true;
      }
      if (served == script_.disconnectAfterBlocks) {
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
    }
  }

  const Content& content_;
  Script script_;
  int listener_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> interested_{0};
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> requests_;
  std::thread thread_;
};

std::shared_ptr<peer::Connection> dial(const std::string& address, const torrent::Torrent& t) {
  common::Bytes20 self{};
  std::memcpy(self.data(), "-QW0100-testtesttest", 20);
  auto p = peer::ConnectToPeer({}, std::chrono::steady_clock::now() + 5s, address, t.InfoHash, self);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  auto conn = peer::NewConnection((*p)->Conn, t.InfoHash);
  conn->ID = (*p)->ID;
  conn->Start();
  return conn;
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("download_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a download from the scripted peers; true when it completed in time
  // with the right bytes on disk.
  bool download(const Content& content, std::vector<std::unique_ptr<ScriptedPeer>>& peers,
                torrent::DownloaderOptions options, std::chrono::seconds limit) {
    torrent::Downloader dl(content.torrent, dir_.string(), options);
    if (!dl.Start()) return false;
    for (auto& p : peers) dl.AddPeer(dial(p->Address(), content.torrent));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!dl.IsComplete() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    const bool complete = dl.IsComplete();
    dl.Stop();
    if (!complete) return false;
    std::ifstream in(dir_ / "data.bin", std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return got == content.bytes;
  }

  fs::path dir_;
};

torrent::DownloaderOptions fast() {
  torrent::DownloaderOptions o;
  o.Tick = 100ms;
  o.RequestTimeout = 1s;
  o.RefuseFor = 3s;
  return o;
}

TEST(CreateFileInfo, SingleAndMultiFile) {
  torrent::Torrent single;
  auto info = std::make_shared<torrent::Info>();
  info->Name = "album";
  info->Length = 10;
  single.Info = info;
  auto files = torrent::createFileInfoFromTorrent(single);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Path, "album");
  EXPECT_EQ(files[0].Length, 10);

  torrent::Torrent multi;
  auto minfo = std::make_shared<torrent::Info>();
  minfo->Name = "album";
  minfo->Files = {{3, {"dir", "a.bin"}, std::nullopt}, {0, {"empty"}, std::nullopt}, {5, {"b.bin"}, std::nullopt}};
  multi.Info = minfo;
  files = torrent::createFileInfoFromTorrent(multi);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Path, "album/dir/a.bin");
  EXPECT_EQ(files[1].Path, "album/empty");
  EXPECT_EQ(files[1].Offset, 3);
  EXPECT_EQ(files[2].Path, "album/b.bin");
  EXPECT_EQ(files[2].Offset, 3);
}

// One peer, a one-second tick: a peer is handed its next piece as soon as
// its piece is done, so 40 pieces take far less than 40 ticks. No block is
// asked for twice: blocks already in flight are not requested again.
TEST_F(DownloaderTest, OnePeerKeepsBusyAndNoBlockIsRequestedTwice) {
  Content content = makeContent(40 * kPieceLength - 100);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{}));
  torrent::DownloaderOptions options;  // the real one-second tick
  ASSERT_TRUE(download(content, peers, options, 15s));
  auto requests = peers[0]->Requests();
  std::set<std::pair<int64_t, int64_t>> unique(requests.begin(), requests.end());
  EXPECT_EQ(unique.size(), requests.size()) << "a block was requested twice";
  EXPECT_EQ(unique.size(), 80u);
  EXPECT_EQ(peers[0]->Interested(), 1);
}

struct FaultCase {
  const char* name;
  std::vector<Script> scripts;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DownloaderFaults : public DownloaderTest, public ::testing::WithParamInterface<FaultCase> {};

// Every case must still complete byte-exact: pieces of a lost, choking,
// silent or lying peer go to another peer; a late bitfield still earns our
// interest; peers whose ids share the client prefix are both used.
TEST_P(DownloaderFaults, CompletesFromTheOtherPeers) {
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (const Script& s : GetParam().scripts) peers.push_back(std::make_unique<ScriptedPeer>(content, s));
  EXPECT_TRUE(download(content, peers, fast(), 30s));
}

Script good(std::string id = "-GD0001-aaaaaaaaaaaa") {
  Script s;
  s.id = std::move(id);
  return s;
}
Script withId(Script s, std::string id) {
  s.id = std::move(id);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloaderFaults,
    ::testing::Values(
        FaultCase{"DisconnectsMidPiece", {withId(Script{.disconnectAfterBlocks = 3}, "-XX0001-disconnect01"), good()}},
        FaultCase{"ChokesMidPiece", {withId(Script{.chokeAfterBlocks = 3}, "-XX0001-choke0000001"), good()}},
        FaultCase{"NeverAnswers", {withId(Script{.silent = true}, "-XX0001-silent000001"), good()}},
        FaultCase{"CorruptBlock", {withId(Script{.corruptPiece = 5}, "-XX0001-corrupt00001"), good()}},
        FaultCase{"LateBitfieldOnlySeeder", {withId(Script{.bitfieldDelay = 1500ms}, "-XX0001-late00000001")}},
        FaultCase{"SameClientPrefix",
                  {withId(Script{.has = [](int64_t i) { return i % 2 == 0; }}, "-SAME01-peer00000001"),
                   withId(Script{.has = [](int64_t i) { return i % 2 == 1; }}, "-SAME01-peer00000002")}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, StorageFailureStartsNoLoop) {
  Content content = makeContent(2 * kPieceLength);
  fs::create_directories(dir_.parent_path());
  std::ofstream(dir_.string()) << "a file where the output directory should be";
  torrent::Downloader dl(content.torrent, dir_.string(), fast());
  const common::Status started = dl.Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Message().find("failed to initialize file writer: "), std::string::npos)
      << started.error().Message();
  EXPECT_FALSE(dl.IsComplete());
  dl.Stop();
  fs::remove(dir_);
}

}  // namespace
