#include "internal/common/test_socket.hpp"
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
#include <future>
#include <iostream>
#include <iterator>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "internal/common/console.hpp"
#include "internal/common/event_loop.hpp"
#include "internal/common/test_util.hpp"

#include "internal/peer/connection.hpp"
#include "internal/peer/test_util.hpp"
#include "internal/webseed/test_nginx.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kPieceLength = 32768;  // two blocks per piece

struct Content {
  std::vector<uint8_t> bytes;
  torrent::Torrent torrent;
};

Content makeContent(int64_t length, int64_t pieceLength = kPieceLength) {
  Content c;
  std::mt19937 rng(7);
  c.bytes.resize(static_cast<size_t>(length));
  for (auto& b : c.bytes) b = static_cast<uint8_t>(rng());
  auto info = std::make_shared<torrent::Info>();
  info->Name = "data.bin";
  info->PieceLength = pieceLength;
  info->Length = length;
  for (int64_t off = 0; off < length; off += pieceLength) {
    common::Bytes20 h;
    SHA1(c.bytes.data() + off, static_cast<size_t>(std::min(pieceLength, length - off)), h.data());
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
  bool corruptOnce = false;        // ... only the first block of it that is sent
  bool corruptAll = false;         // every block arrives damaged
  bool havesOnly = false;          // announces its pieces by haves, no bitfield
  bool superSeed = false;          // shows piece 0 by a have, each next one once we announce the last
  bool idle = false;               // announces nothing and answers nothing
  bool flood = false;              // first sends a block of every piece, unasked
  int maxConnections = 1;          // accepted one after another; then refuses
  bool neverUnchoke = false;       // has every piece, keeps us choked however interested we are
  int dropAfterChoke = 0;          // on the first request: choke, unchoke at once, and drop this many requests
  bool lazy = false;               // answers only with 5 requests waiting (or after 200 ms of none new)
  std::chrono::milliseconds pace{0};   // sleeps this long before each block: an upload cap
  std::chrono::milliseconds delay{0};  // answers each request this long after it came: a round trip
  std::chrono::milliseconds flap{0};   // chokes and unchokes us at this period, answering nothing
  int64_t lateHave = -1;               // announces this piece with a have, lateHaveAfter after its bitfield
  std::chrono::milliseconds lateHaveAfter{0};
  bool answersAfterChoke = false;      // chokes us at our first request, answers it and the next 150 ms later, stays choking
  bool corruptsOthersPieces = false;   // damages the blocks of pieces whose first block it did not send
  int spoilsAllAfter = 0;              // ... and once it has damaged this many such pieces, every block
  int rechokeEvery = 0;                // chokes us after every this many blocks, dropping our requests,
  std::chrono::milliseconds rechokePause{100};  // ... and unchokes us this long after
  int wrongLength = 0;                 // every block arrives this many bytes longer (or shorter)
  int64_t skipsFirst = -1;             // never answers its first request for the block at this offset
};

// A remote peer on a loopback socket that seeds `content` as scripted.
class ScriptedPeer {
 public:
  ScriptedPeer(const Content& content, Script script) : content_(content), script_(std::move(script)) {
    const auto listener = common::testing::BindLoopback(SOCK_STREAM, 4);
    EXPECT_GE(listener.fd, 0);
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedPeer() {
    stop_ = true;
    {
      std::lock_guard lock(mu_);
      if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every request received, as (piece, begin), in arrival order.
  std::vector<std::pair<int64_t, int64_t>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Interested() { return interested_; }
  // Every cancel received, as (piece, begin).
  std::vector<std::pair<int64_t, int64_t>> Cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  // Times a lazy peer answered with fewer than 5 requests waiting.
  int Starved() { return starved_; }
  std::string Name() const { return common::HexString(std::span(reinterpret_cast<const uint8_t*>(script_.id.data()), 8)); }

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
    std::lock_guard lock(writeMu_);  // the delayed sender writes too
    writeAll(frame);
  }

  void serve() {
    for (int n = 0; n < script_.maxConnections && !stop_; ++n) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      {
        std::lock_guard lock(mu_);
        fd_ = fd;
      }
      session();
      std::lock_guard lock(mu_);
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      fd_ = -1;
    }
    // Later dials are refused.
    std::lock_guard lock(mu_);
    ::close(listener_);
    listener_ = -1;
  }

  void session() {
    uint8_t hs[68];
    if (!readFull(hs, sizeof hs)) return;
    std::this_thread::sleep_for(script_.delay);  // the handshake takes the same round trip as a block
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
    if (script_.idle) {
      uint8_t byte;
      while (!stop_ && ::recv(fd_, &byte, 1, 0) > 0) {
      }
      return;
    }
    if (script_.superSeed) {
      std::vector<uint8_t> have;
      put32(have, 0);
      sendMessage(4, have);
    } else if (script_.havesOnly) {
      for (int64_t i = 0; i < pieces; ++i) {
        std::vector<uint8_t> have;
        put32(have, static_cast<uint32_t>(i));
        if (script_.has(i)) sendMessage(4, have);
      }
    } else if (script_.bitfieldDelay.count() == 0) {
      sendMessage(5, bitfield);
    } else {
      late = std::thread([this, bitfield] {
        std::this_thread::sleep_for(script_.bitfieldDelay);
        sendMessage(5, bitfield);
      });
    }
    std::thread have;
    if (script_.lateHave >= 0) {
      have = std::thread([this] {
        for (auto waited = 0ms; waited < script_.lateHaveAfter && !stop_; waited += 10ms) std::this_thread::sleep_for(10ms);
        std::vector<uint8_t> payload;
        put32(payload, static_cast<uint32_t>(script_.lateHave));
        sendMessage(4, payload);
      });
    }
    serveRequests();
    if (late.joinable()) late.join();
    if (have.joinable()) have.join();
  }

  void sendBlock(int64_t index, int64_t begin, int64_t length) {
    std::vector<uint8_t> payload;
    put32(payload, static_cast<uint32_t>(index));
    put32(payload, static_cast<uint32_t>(begin));
    const size_t at = static_cast<size_t>(index * content_.torrent.Info->PieceLength + begin);
    payload.insert(payload.end(), content_.bytes.begin() + static_cast<long>(at),
                   content_.bytes.begin() + static_cast<long>(at + static_cast<size_t>(length)));
    if (begin == 0) began_.insert(index);
    const bool spoilsAll = script_.spoilsAllAfter > 0 && spoiled_.size() >= static_cast<size_t>(script_.spoilsAllAfter);
    if (script_.corruptsOthersPieces && !began_.contains(index)) spoiled_.insert(index);
    if ((index == script_.corruptPiece && !(script_.corruptOnce && corrupted_)) || script_.corruptAll || spoilsAll ||
        (script_.corruptsOthersPieces && !began_.contains(index))) {
      payload.back() ^= 0xff;
      corrupted_ = true;
    }
    payload.resize(static_cast<size_t>(static_cast<int64_t>(payload.size()) + script_.wrongLength));
    sendMessage(7, payload);
  }

  bool readFrame(std::vector<uint8_t>& body) {
    uint8_t len[4];
    if (!readFull(len, 4)) return false;
    const uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3];
    body.assign(n, 0);
    return n == 0 || readFull(body.data(), n);
  }

  // Ends a helper task of a session: gives its done flag and joins it.
  struct StopTask {
    std::thread& t;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& done;
    ~StopTask() {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_all();
      if (t.joinable()) t.join();
    }
  };

  struct Asked {
    int64_t index, begin, length;
    std::chrono::steady_clock::time_point due;
  };

  // Answers requests `delay` after they came, in order, from a task of its own.
  void delayedSender(std::deque<Asked>& queue, std::mutex& mu, std::condition_variable& cv, bool& done) {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return done || !queue.empty(); });
      if (done) return;
      const Asked a = queue.front();
      if (cv.wait_until(lock, a.due, [&] { return done; })) return;
      queue.pop_front();
      lock.unlock();
      sendBlock(a.index, a.begin, a.length);
      lock.lock();
    }
  }

  void serveRequests() {
    int served = 0;
    bool choking = false;
    std::optional<std::chrono::steady_clock::time_point> unchokeAt;  // choking for rechokeEvery
    bool unchoked = false;
    int dropping = 0;
    bool skipped = false;
    std::deque<Asked> waiting;  // a lazy peer's unanswered requests
    std::deque<Asked> delayed;
    std::mutex delayMu;
    std::condition_variable delayCv;
    bool senderDone = false;
    std::thread sender;
    if (script_.delay.count() > 0) {
      sender = std::thread([&] { delayedSender(delayed, delayMu, delayCv, senderDone); });
    }
    StopTask stopSender{sender, delayMu, delayCv, senderDone};

    std::thread flapper;
    if (script_.flap.count() > 0) {
      flapper = std::thread([this, &senderDone, &delayMu, &delayCv] {
        std::unique_lock lock(delayMu);
        for (bool choke = true; !delayCv.wait_for(lock, script_.flap, [&] { return senderDone; }); choke = !choke) {
          sendMessage(choke ? 0 : 1, {});
        }
      });
    }
    StopTask stopFlapper{flapper, delayMu, delayCv, senderDone};
    std::thread lateSender;
    StopTask stopLateSender{lateSender, delayMu, delayCv, senderDone};
    const auto answer = [&](const Asked& a) {
      if (script_.delay.count() > 0) {
        {
          std::lock_guard lock(delayMu);
          delayed.push_back(a);
        }
        delayCv.notify_all();
        return true;
      }
      if (script_.pace.count() > 0) std::this_thread::sleep_for(script_.pace);
      sendBlock(a.index, a.begin, a.length);
      ++served;
      if (served == script_.chokeAfterBlocks) {
        sendMessage(0, {});
        choking = true;
      }
      if (script_.rechokeEvery > 0 && served % script_.rechokeEvery == 0) {
        sendMessage(0, {});
        unchokeAt = std::chrono::steady_clock::now() + script_.rechokePause;
      }
      return served != script_.disconnectAfterBlocks;
    };
    if (script_.flood) {
      unchoked = true;
      sendMessage(1, {});
      const int64_t pieces = static_cast<int64_t>(content_.torrent.Info->Pieces.size());
      for (int64_t i = 0; i < pieces; ++i) sendBlock(i, 0, pieces::kBlockSize);
    }
    std::vector<uint8_t> body;
    while (!stop_) {
      if (unchokeAt) {
        // Choking: what comes meanwhile is read and dropped, then it unchokes.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*unchokeAt - std::chrono::steady_clock::now());
        pollfd pfd{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
          unchokeAt.reset();
          sendMessage(1, {});
          continue;
        }
      }
      if (script_.lazy) {
        // With fewer than 5 waiting, the next request is awaited a while:
        // answering only then shows whether the requester kept 5 out.
        if (waiting.size() < 5) {
          pollfd pfd{fd_, POLLIN, 0};
          if (::poll(&pfd, 1, 200) == 0) {
            if (!waiting.empty()) {
              ++starved_;
              const Asked a = waiting.front();
              waiting.pop_front();
              if (!answer(a)) return;
            }
            continue;
          }
        } else {
          const Asked a = waiting.front();
          waiting.pop_front();
          if (!answer(a)) return;
          continue;
        }
      }
      if (!readFrame(body)) return;
      if (body.empty()) continue;
      if (body[0] == 8 && body.size() == 13) {
        std::lock_guard lock(mu_);
        cancels_.emplace_back((int64_t(body[1]) << 24) | (int64_t(body[2]) << 16) | (int64_t(body[3]) << 8) | body[4],
                              (int64_t(body[5]) << 24) | (int64_t(body[6]) << 16) | (int64_t(body[7]) << 8) | body[8]);
      }
      if (script_.superSeed && body[0] == 4 && body.size() == 5) {
        const uint32_t next = ((uint32_t(body[1]) << 24) | (uint32_t(body[2]) << 16) | (uint32_t(body[3]) << 8) | body[4]) + 1;
        std::vector<uint8_t> have;
        put32(have, next);
        if (next < content_.torrent.Info->Pieces.size()) sendMessage(4, have);
      }
      if (body[0] == 2 && interested_++ >= 0 && !unchoked && !choking && !script_.neverUnchoke) {
        sendMessage(1, {});
        unchoked = true;
      }
      if (body[0] != 6 || body.size() != 13) continue;
      auto get = [&](size_t at) {
        return (int64_t(body[at]) << 24) | (int64_t(body[at + 1]) << 16) | (int64_t(body[at + 2]) << 8) | body[at + 3];
      };
      const Asked a{get(1), get(5), get(9), std::chrono::steady_clock::now() + script_.delay};
      {
        std::lock_guard lock(mu_);
        requests_.emplace_back(a.index, a.begin);
        if (script_.dropAfterChoke > 0 && requests_.size() == 1) {
          // A quick rechoke: the requests it had are dropped, as a choke does.
          sendMessage(0, {});
          sendMessage(1, {});
          dropping = script_.dropAfterChoke;
        }
      }
      if (dropping > 0) {
        --dropping;
        continue;
      }
      if (a.begin == script_.skipsFirst && !skipped) {
        skipped = true;
        continue;
      }
      if (script_.answersAfterChoke) {
        // The choke drops our requests; the answers come all the same.
        if (!lateSender.joinable()) {
          sendMessage(0, {});
          lateSender = std::thread([&] {
            std::unique_lock lock(delayMu);
            if (delayCv.wait_for(lock, 150ms, [&] { return senderDone; })) return;
            for (const Asked& late : delayed) sendBlock(late.index, late.begin, late.length);
          });
        }
        std::lock_guard lock(delayMu);
        delayed.push_back(a);
        continue;
      }
      if (script_.silent || choking || unchokeAt || script_.neverUnchoke || script_.flap.count() > 0) continue;
      if (script_.lazy) {
        waiting.push_back(a);
        continue;
      }
      if (!answer(a)) return;
    }
  }

  const Content& content_;
  Script script_;
  int listener_ = -1;
  int fd_ = -1;  // the current connection; guarded by mu_ (read unlocked by the serving thread)
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> interested_{0};
  std::atomic<int> starved_{0};
  std::mutex writeMu_;
  bool corrupted_ = false;  // serving thread only
  std::set<int64_t> began_;  // pieces whose first block it sent; serving thread only
  std::set<int64_t> spoiled_;  // pieces others began that it damaged; serving thread only
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> requests_;
  std::vector<std::pair<int64_t, int64_t>> cancels_;
  std::thread thread_;
};

common::Result<std::shared_ptr<peer::Connection>> tryDial(const std::string& address,
                                                           const torrent::Torrent& t) {
  common::Bytes20 self{};
  std::memcpy(self.data(), "-QW0100-testtesttest", 20);
  auto p = peer::testing::DialAndWait(address, std::chrono::steady_clock::now() + 5s, {}, t.InfoHash, self);
  if (!p) return std::move(p).error();
  auto conn = peer::NewConnection(std::move(p->Socket), {.NumPieces = static_cast<int64_t>(t.Info->Pieces.size())});
  conn->ID = p->ID;
  conn->HandshakeRoundTrip = p->HandshakeRoundTrip;
  conn->Start();
  return conn;
}

std::shared_ptr<peer::Connection> dial(const std::string& address, const torrent::Torrent& t) {
  auto conn = tryDial(address, t);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
  return conn ? *conn : nullptr;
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

  struct Outcome {
    bool complete = false;  // in time, with the right bytes on disk
    std::optional<std::string> failure;
    int64_t maxBuffered = 0;  // most pieces holding a buffer at any sample
    std::string out;          // what was printed
  };

  // Runs a download from the scripted peers. The first `handedOver` are
  // connected at once; with a pool, the next `waiting` connect late, as
  // STEP 6's late successes do, and the others are left to it, dialled
  // while connections are free.
  Outcome run(const Content& content, std::vector<std::unique_ptr<ScriptedPeer>>& peers,
              torrent::DownloaderOptions options, std::chrono::seconds limit, bool withPool = false,
              std::size_t handedOver = SIZE_MAX, std::size_t waiting = 0,
              torrent::PeerPool::Options poolRules = {.Backoff = 50ms, .ReplacedBackoff = 300ms}) {
    Outcome o;
    ::testing::internal::CaptureStdout();
    {
      torrent::Downloader dl(content.torrent, dir_.string(), options);
      if (!dl.Start()) {
        o.out = ::testing::internal::GetCapturedStdout();
        return o;
      }
      std::vector<std::string> addresses;
      for (auto& p : peers) addresses.push_back(p->Address());
      handedOver = std::min(handedOver, peers.size());
      waiting = std::min(waiting, peers.size() - handedOver);
      auto pool = std::make_unique<torrent::PeerPool>(addresses, handedOver + waiting, poolRules);
      for (std::size_t i = 0; i < handedOver; ++i) {
        pool->Connected(i);
        dl.AddPeer(dial(addresses[i], content.torrent), i);
      }
      if (withPool) {
        // The late ones report a tick after the others came, as STEP 6's
        // late successes may.
        auto late = std::make_shared<std::atomic<std::size_t>>(waiting);
        const auto dialer = std::make_shared<torrent::Dialer>(
            [&content, late, tick = options.Tick](const std::string& addr, std::stop_token, torrent::DialDone done) {
              const auto after = late->load() > 0 && late->fetch_sub(1) > 0 ? tick : 0ms;
              // Dialled on a task of its own, as a slow dial would be.
              std::thread([&content, addr, done, after] {
                std::this_thread::sleep_for(after);
                done(tryDial(addr, content.torrent));
              }).detach();
            },
            static_cast<std::size_t>(options.PlaceRules.MaxConnections));
        common::testing::OnLoop([&] {
          for (std::size_t i = handedOver; i < handedOver + waiting; ++i) dialer->Dial(i, addresses[i]);
        });
        dl.SetPeerSource(std::move(pool), dialer);
      }
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!dl.IsComplete() && !dl.FailedToken().stop_requested() &&
             std::chrono::steady_clock::now() < deadline) {
        o.maxBuffered =
            std::max(o.maxBuffered, common::testing::OnLoop([&] { return dl.GetPieceMgr().GetBufferedPieces(); }));
        std::this_thread::sleep_for(2ms);
      }
      o.complete = dl.IsComplete();
      o.failure = dl.GetFailure();
      dl.Stop();
    }
    std::fflush(stdout);
    o.out = ::testing::internal::GetCapturedStdout();
    if (o.complete) {
      std::ifstream in(dir_ / "data.bin", std::ios::binary);
      std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      o.complete = got == content.bytes;
    }
    return o;
  }

  bool download(const Content& content, std::vector<std::unique_ptr<ScriptedPeer>>& peers,
                torrent::DownloaderOptions options, std::chrono::seconds limit) {
    const Outcome o = run(content, peers, options, limit);
    if (!o.complete) std::cerr << "output:\n" << o.out.substr(o.out.size() > 8000 ? o.out.size() - 8000 : 0);
    return o.complete;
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
        FaultCase{"HavesOnlySeeder", {withId(Script{.havesOnly = true}, "-XX0001-haves0000001")}},
        FaultCase{"SuperSeeder", {withId(Script{.superSeed = true}, "-XX0001-super0000001")}},
        FaultCase{"SameIdFirstLeaves",
                  {withId(Script{.disconnectAfterBlocks = 3}, "-SAME01-samesamesame"),
                   withId(Script{}, "-SAME01-samesamesame")}},
        FaultCase{"LiarNextToGoodPeer", {withId(Script{.corruptAll = true}, "-XX0001-liar00000001"), good()}},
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

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

torrent::DownloaderOptions realTimeouts() {
  torrent::DownloaderOptions o;
  o.Tick = 100ms;  // the loop's pace does not matter here; the time-outs do
  return o;
}

// The only source of a piece that failed verification gets it again at
// once: the 60-second refusal only steers the piece to another peer.
TEST_F(DownloaderTest, RefusedPieceGoesBackToItsOnlySource) {
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{.corruptPiece = 5, .corruptOnce = true}));
  const Outcome o = run(content, peers, realTimeouts(), 20s);
  EXPECT_TRUE(o.complete) << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
  EXPECT_NE(o.out.find("Piece 5 failed validation, retrying..."), std::string::npos);
}

// The only peer with the last piece answers long after the idle bound: it
// is waited for, since letting it go would leave that piece with no source.
TEST_F(DownloaderTest, SlowOnlySourceOfAPieceIsWaitedFor) {
  constexpr int64_t kLast = 23;
  Content content = makeContent((kLast + 1) * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, withId(Script{.has = [](int64_t i) { return i != kLast; }},
                                                                 "-GD0001-aaaaaaaaaaaa")));
  peers.push_back(std::make_unique<ScriptedPeer>(
      content, withId(Script{.has = [](int64_t i) { return i == kLast; }, .delay = 1500ms}, "-XX0001-late00000001")));
  auto options = realTimeouts();
  options.PlaceRules.IdleGivesWayAfter = 300ms;
  options.PlaceRules.IdleLeavesAfter = 500ms;
  const Outcome o = run(content, peers, options, 20s);
  EXPECT_TRUE(o.complete) << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
  EXPECT_EQ(count(o.out, "sent no block for "), 0u);
}

// Endgame: the last blocks, outstanding at a peer that never answers, are
// asked of the other peer too instead of waiting out the 30-second time-out.
TEST_F(DownloaderTest, EndgameDoesNotWaitForASilentPeer) {
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, withId(Script{.silent = true}, "-XX0001-silent000001")));
  peers.push_back(std::make_unique<ScriptedPeer>(content, good()));
  const Outcome o = run(content, peers, realTimeouts(), 20s);
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.out.find("Request timeout"), std::string::npos);
  EXPECT_FALSE(peers[0]->Requests().empty());
}

TEST_F(DownloaderTest, PeerFailingVerificationThreeTimesIsDropped) {
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, withId(Script{.corruptAll = true}, "-XX0001-liar00000001")));
  peers.push_back(std::make_unique<ScriptedPeer>(content, good()));
  const Outcome o = run(content, peers, fast(), 30s);
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(count(o.out, "Peer 2d5858303030312d (" + peers[0]->Address() + ") sent 3 pieces that failed verification, disconnecting\n"), 1u)
      << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
}

// A peer answers every request with a block a byte too long or too short:
// asking again would only repeat it as fast as it answers, so it is let go
// at its first such block and never dialled again.
TEST_F(DownloaderTest, BlockOfTheWrongLengthBansItsSender) {
  for (const int wrong : {1, -1}) {
    SCOPED_TRACE(wrong);
    Content content = makeContent(24 * kPieceLength);
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    peers.push_back(std::make_unique<ScriptedPeer>(
        content, withId(Script{.maxConnections = 1000, .wrongLength = wrong}, "-XX0001-length000001")));
    peers.push_back(std::make_unique<ScriptedPeer>(content, good()));
    const Outcome o = run(content, peers, fast(), 30s);
    EXPECT_TRUE(o.complete) << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
    EXPECT_EQ(count(o.out, "Peer 2d5858303030312d (" + peers[0]->Address() + ") sent " +
                               std::to_string(16384 + wrong) + " bytes for a block of 16384"),
              1u);
    EXPECT_LE(peers[0]->Requests().size(), 5u);
  }
}

// The only peer drops the connection every few blocks but takes new ones:
// it is dialled again as long as it delivers, and the download completes.
TEST_F(DownloaderTest, PeerThatDropsEveryFewBlocksFinishesTheJob) {
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{.disconnectAfterBlocks = 5, .maxConnections = 1000}));
  const Outcome o = run(content, peers, fast(), 30s, true);
  EXPECT_TRUE(o.complete) << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
  EXPECT_FALSE(o.failure);
}

// No connection left and nothing left to dial: the run ends with a reason
// instead of watching 0 peers for ever.
TEST_F(DownloaderTest, NoPeerLeftEndsTheRun) {
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{.disconnectAfterBlocks = 4}));
  const Outcome o = run(content, peers, fast(), 30s, true);
  EXPECT_FALSE(o.complete);
  ASSERT_TRUE(o.failure) << o.out;
  EXPECT_TRUE(o.failure->starts_with("❌ All peers are gone: ")) << *o.failure;
  EXPECT_TRUE(o.failure->ends_with(" of 24 pieces verified")) << *o.failure;
}

// A peer that sends blocks nobody asked for (one per piece, up front) makes
// no piece buffer: only answers to our requests are stored.
TEST_F(DownloaderTest, UnrequestedBlocksAreNotBuffered) {
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{.flood = true}));
  auto options = fast();
  options.StorageTasks = 1;
  options.MaxWaitingBytes = 1;  // one piece waits for the storage task
  const Outcome o = run(content, peers, options, 30s);
  EXPECT_TRUE(o.complete);
  // Buffered for all 24 pieces if the flood were kept. Kept: one piece being
  // stored, one waiting, one whose hand-over waits, and the pieces being
  // assembled: five requests out span three of two blocks, and a flood block
  // that answers an ask before its request is read frees a slot early, so
  // one piece more may hold a block for a moment.
  EXPECT_LE(o.maxBuffered, 7);
  EXPECT_EQ(count(o.out, "sent a block we did not request"), 1u);
}

// The status is what the loop last published: it answers while the loop is
// busy, and shows the peers it was handed.
TEST_F(DownloaderTest, StatusAnswersWhileTheLoopIsBusy) {
  Content content = makeContent(4 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{.idle = true}));
  ::testing::internal::CaptureStdout();
  std::optional<torrent::Downloader::Status> status;
  bool answered = false;  // while the loop was busy
  {
    torrent::Downloader dl(content.torrent, dir_.string(), fast());
    ASSERT_TRUE(dl.Start());
    dl.AddPeer(dial(peers[0]->Address(), content.torrent), 0);
    std::promise<void> release;
    std::promise<void> busy;
    asio::post(common::NetworkLoop(), [&, done = release.get_future()] {
      busy.set_value();
      done.wait();
    });
    busy.get_future().wait();
    auto answer = std::async(std::launch::async, [&] { return dl.GetStatus(); });
    answered = answer.wait_for(2s) == std::future_status::ready;
    release.set_value();
    status = answer.get();  // waited for, so that it does not outlive the downloader
    dl.Stop();
  }
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(answered) << "the status waited for the loop";
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Connected, 1u);
  EXPECT_EQ(status->ReceivedBytes, 0);
}

// A disk that stops answering fills the storage queue. The peer whose
// piece then finds no room is no longer read, but the loop goes on: the
// status still answers, the other peer delivers until its own piece waits
// too, and no peer is let go for the wait. Once the disk is back, the
// download completes.
TEST_F(DownloaderTest, FullStorageQueuePausesItsPeerNotTheLoop) {
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  // Both connected before either sends: a peer that comes once pieces are
  // held is not read until they are stored.
  for (const char* id : {"-GD0001-aaaaaaaaaaa1", "-GD0001-aaaaaaaaaaa2"}) {
    peers.push_back(std::make_unique<ScriptedPeer>(content, withId(Script{.bitfieldDelay = 300ms}, id)));
  }
  auto options = fast();
  options.StorageTasks = 1;
  options.MaxWaitingBytes = 1;  // one piece waits for the storage task
  std::promise<void> back;
  const std::shared_future<void> diskBack = back.get_future().share();
  std::atomic<int> writes{0};
  options.StorageOps.Pwrite = [&, sys = options.StorageOps.Pwrite](int fd, const void* buf, size_t n, off_t at) {
    if (writes++ == 0) diskBack.wait();
    return sys(fd, buf, n, at);
  };
  // The status, asked from another task, or nothing if the loop does not answer in time.
  const auto statusWithin = [](torrent::Downloader& dl, std::chrono::milliseconds limit) {
    auto answer = std::make_shared<std::promise<torrent::Downloader::Status>>();
    auto got = answer->get_future();
    std::thread([&dl, answer] { answer->set_value(dl.GetStatus()); }).detach();
    return got.wait_for(limit) == std::future_status::ready ? std::optional(got.get()) : std::nullopt;
  };
  ::testing::internal::CaptureStdout();
  std::optional<torrent::Downloader::Status> stalled;
  bool complete = false;
  {
    torrent::Downloader dl(content.torrent, dir_.string(), options);
    if (dl.Start()) {
      for (std::size_t i = 0; i < peers.size(); ++i) dl.AddPeer(dial(peers[i]->Address(), content.torrent), i);
      // Until the intake stops: one piece on the disk, one queued, one held per peer.
      // Still for 400 ms, not one glance: a loaded machine pauses the peers too.
      int64_t last = -1;
      int still = 0;
      for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(50ms);
        stalled = statusWithin(dl, 2s);
        if (!stalled) break;
        still = writes > 0 && stalled->ReceivedBytes == last ? still + 1 : 0;
        if (still == 8) break;
        last = stalled->ReceivedBytes;
      }
      std::this_thread::sleep_for(1500ms);  // past the request time-out
      if (stalled) stalled = statusWithin(dl, 2s);
      back.set_value();
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!dl.IsComplete() && !dl.FailedToken().stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      complete = dl.IsComplete();
      dl.Stop();
    } else {
      back.set_value();
    }
  }
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stalled) << "the loop waited for the disk";
  EXPECT_GE(stalled->ReceivedBytes, 4 * kPieceLength);
  EXPECT_EQ(stalled->Connected, 2u);
  EXPECT_TRUE(complete) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_EQ(count(out, "disconnecting"), 0u) << out;
  std::ifstream in(dir_ / "data.bin", std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            content.bytes);
}

// A disk that fills up: the first failed write ends the run with the
// file's name and the system's error, instead of fetching the piece again
// and again. What was written stays.
TEST_F(DownloaderTest, FullDiskEndsTheRun) {
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, good()));
  auto options = fast();
  options.StorageTasks = 3;
  std::atomic<int> writes{0};
  options.StorageOps.Pwrite = [&, sys = options.StorageOps.Pwrite](int fd, const void* buf, size_t n, off_t at) {
    return ++writes > 3 ? -ENOSPC : sys(fd, buf, n, at);
  };
  const Outcome o = run(content, peers, options, 30s);
  EXPECT_FALSE(o.complete);
  ASSERT_TRUE(o.failure) << o.out;
  const std::string want = ": failed to write to file " + (dir_ / "data.bin").string() + ": No space left on device";
  EXPECT_TRUE(o.failure->starts_with("❌ Failed to write piece ")) << *o.failure;
  EXPECT_TRUE(o.failure->ends_with(want)) << *o.failure;
  // Pieces already with the storage tasks may still try; nothing is fetched again.
  EXPECT_LE(writes, 3 + options.StorageTasks) << "pieces were written after the disk was full";
  EXPECT_TRUE(fs::exists(dir_ / "data.bin"));
}

// Only peers that keep us choked: once each was tried its few times, the run
// ends with a line that says so, instead of sitting at 0 % for ever.
TEST_F(DownloaderTest, OnlyChokingPeersEndTheRun) {
  Content content = makeContent(8 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{.maxConnections = 10, .neverUnchoke = true}));
  auto options = fast();
  options.PlaceRules.IdleLeavesAfter = 200ms;
  const Outcome o = run(content, peers, options, 30s, true);
  ASSERT_TRUE(o.failure) << o.out.substr(o.out.size() > 4000 ? o.out.size() - 4000 : 0);
  EXPECT_EQ(*o.failure, "❌ All peers keep us choked: 0 of 8 pieces verified");
}

// A choke followed at once by an unchoke drops the requests the peer had: they
// are withdrawn on the choke, so the next unchoke finds the peer's slots free
// instead of waiting out the 30-second time-out.
TEST_F(DownloaderTest, QuickRechokeDoesNotStrandRequests) {
  Content content = makeContent(22 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{.dropAfterChoke = 5}));
  const Outcome o = run(content, peers, realTimeouts(), 20s);
  EXPECT_TRUE(o.complete) << o.out.substr(o.out.size() > 4000 ? o.out.size() - 4000 : 0);
  EXPECT_EQ(count(o.out, "Request timeout"), 0u);
}

// A failed piece stays verifying until its verdict is settled on the loop:
// while the verdict still waits on its storage task, nobody is asked for
// the piece; once it is settled, the piece is asked for again and the
// download completes, the piece having failed only the once.
TEST_F(DownloaderTest, FailedPieceIsAskedForAgainOnlyOnceSettled) {
  Content content = makeContent(3 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{.corruptPiece = 1, .corruptOnce = true}));
  auto options = realTimeouts();
  options.Tick = 20ms;  // many request passes while the verdict waits
  const auto asked = [&] {
    const auto requests = peers[0]->Requests();
    return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.first == 1; });
  };
  std::atomic<torrent::Downloader*> self{nullptr};
  std::atomic<bool> seen{false};
  std::optional<pieces::PieceState> held;
  std::ptrdiff_t askedBefore = 0, askedWhileHeld = 0;
  options.VerdictSeam = [&](int64_t piece, bool verified, const std::function<void()>& verdict) {
    if (piece == 1 && !verified && !seen.exchange(true)) {
      askedBefore = asked();
      std::this_thread::sleep_for(300ms);
      held = common::testing::OnLoop([&] { return self.load()->GetPieceMgr().GetPieceState(1); });
      askedWhileHeld = asked() - askedBefore;
    }
    verdict();
  };
  ::testing::internal::CaptureStdout();
  bool complete = false;
  {
    torrent::Downloader dl(content.torrent, dir_.string(), options);
    self = &dl;
    ASSERT_TRUE(dl.Start());
    dl.AddPeer(dial(peers[0]->Address(), content.torrent), 0);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!dl.IsComplete() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    complete = dl.IsComplete();
    dl.Stop();
  }
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(seen) << out;
  EXPECT_EQ(held, pieces::PieceState::Verifying) << "the piece was settled before its verdict";
  EXPECT_EQ(askedWhileHeld, 0) << "the piece was asked for before its verdict was settled";
  EXPECT_GT(asked(), askedBefore) << "the piece was never asked for again";
  EXPECT_TRUE(complete) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_EQ(count(out, "Piece 1 failed validation"), 1u);
}

// More than 1,048,576 pieces: the bitfield is longer than the default frame
// limit, yet the program's own dial admits it and pieces complete.
TEST_F(DownloaderTest, BitfieldOfAHugeTorrentIsAccepted) {
  constexpr int64_t kPieces = 1100000;
  constexpr int64_t kTiny = 16;  // bytes per piece: a small file of many pieces
  Content content = makeContent(kPieces * kTiny, kTiny);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{}));
  common::Bytes20 self{};
  std::memcpy(self.data(), "-QW0100-testtesttest", 20);
  const torrent::DialFunc dialer = torrent::NewDialer(content.torrent, self, 5s);
  ::testing::internal::CaptureStdout();
  int64_t done = 0;
  {
    torrent::Downloader dl(content.torrent, dir_.string(), fast());
    ASSERT_TRUE(dl.Start());
    std::promise<common::Result<std::shared_ptr<peer::Connection>>> dialled;
    dialer(peers[0]->Address(), {}, [&](common::Result<std::shared_ptr<peer::Connection>> c) { dialled.set_value(std::move(c)); });
    auto conn = dialled.get_future().get();
    ASSERT_TRUE(conn) << conn.error().Message();
    dl.AddPeer(*conn, 0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (dl.GetPieceMgr().GetDownloaded() < 3 && !(*conn)->IsStopped() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    done = dl.GetPieceMgr().GetDownloaded();
    dl.Stop();
  }
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(done, 3) << out.substr(0, 3000);
  EXPECT_NE(out.find("sent bitfield of length 137500"), std::string::npos);
}

// A peer that drops the connection every few blocks leaves pieces part-way
// done; they are taken up first when it comes back, and no more than the
// bound keep their blocks, so buffers follow the pieces in progress. With
// one storage task, one piece waiting for it and two released pieces
// keeping their blocks, at most six pieces hold a buffer.
struct BufferBoundCase {
  const char* name;
  int64_t pieces;
  int disconnectAfterBlocks;
  std::chrono::milliseconds writeTakes;
};

void PrintTo(const BufferBoundCase& c, std::ostream* os) { *os << c.name; }

class BufferBound : public DownloaderTest, public ::testing::WithParamInterface<BufferBoundCase> {};

TEST_P(BufferBound, PiecesHoldingBuffersStayBounded) {
  const BufferBoundCase& c = GetParam();
  constexpr int64_t kPiece = 4 * pieces::kBlockSize;
  Content content = makeContent(c.pieces * kPiece, kPiece);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(
      content, Script{.disconnectAfterBlocks = c.disconnectAfterBlocks, .maxConnections = 1000}));
  auto options = fast();
  options.StorageTasks = 1;
  options.MaxWaitingBytes = 1;           // one piece waits for the storage task
  options.MaxPartialBytes = 2 * kPiece;  // two released pieces keep their blocks
  if (c.writeTakes > 0ms) {
    options.StorageOps.Pwrite = [sys = options.StorageOps.Pwrite, wait = c.writeTakes](int fd, const void* buf,
                                                                                       size_t n, off_t at) {
      std::this_thread::sleep_for(wait);
      return sys(fd, buf, n, at);
    };
  }
  const Outcome o = run(content, peers, options, 60s, true);
  EXPECT_TRUE(o.complete) << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
  EXPECT_LE(o.maxBuffered, 6);
}

INSTANTIATE_TEST_SUITE_P(
    Partial, BufferBound,
    ::testing::Values(
        // Two released, two in progress (five requests span two pieces), one
        // waiting and one being stored.
        BufferBoundCase{"PartialPiecesAreTakenUpFirst", 40, 6, 0ms},
        // A slow disk while the peer comes and goes: each new connection
        // would complete a piece of its own and leave it waiting beside
        // those of the connections gone before (a dozen pieces here). Those
        // that come while pieces wait are not read until none does.
        BufferBoundCase{"PeersComingWhileTheDiskIsBehindAddNoPieces", 12, 5, 400ms}),
    [](const ::testing::TestParamInfo<BufferBoundCase>& info) { return std::string(info.param.name); });

// A lazy peer answers only when five requests wait: requests must stay five
// deep across piece boundaries (two blocks a piece here), not drain to the
// end of each piece.
TEST_F(DownloaderTest, RequestsStayFiveDeepAcrossPieces) {
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{.lazy = true}));
  const Outcome o = run(content, peers, realTimeouts(), 30s);
  EXPECT_TRUE(o.complete);
  // Only the last four blocks have fewer than five behind them.
  EXPECT_LE(peers[0]->Starved(), 4) << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
}

// Places judged on speed, with two places: paced peers (an upload cap) and
// a delayed one (a long round trip, five requests in flight). A replaced
// address may come back soon here, so a flap would show.
struct TurnoverCase {
  const char* name;
  Script first, second, third;  // the third connects late and waits
  enum { Never, Once, AtMostOnce } secondReplaced;  // by the third
};

void PrintTo(const TurnoverCase& c, std::ostream* os) { *os << c.name; }

class Turnover : public DownloaderTest, public ::testing::WithParamInterface<TurnoverCase> {};

TEST_P(Turnover, KeepsTheFasterPeers) {
  const TurnoverCase& c = GetParam();
  Content content = makeContent(400 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, withId(c.first, "-TA0001-first0000000")));
  peers.push_back(std::make_unique<ScriptedPeer>(content, withId(c.second, "-TB0001-second000000")));
  peers.push_back(std::make_unique<ScriptedPeer>(content, withId(c.third, "-TC0001-third0000000")));
  auto options = fast();
  options.PlaceRules.MaxPeers = 2;
  const Outcome o = run(content, peers, options, 60s, true, 2);
  ASSERT_TRUE(o.complete) << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
  const size_t first = count(o.out, "🔄 Replacing slow peer " + peers[0]->Name() + " (");
  const size_t second = count(o.out, "🔄 Replacing slow peer " + peers[1]->Name() + " (");
  // The third is the only peer never measured: it may be tried once, and no
  // address gives its place twice.
  EXPECT_LE(first + second, 1u) << c.name;
  switch (c.secondReplaced) {
    case TurnoverCase::Never:
      EXPECT_EQ(first + second, 0u) << o.out.substr(o.out.find("🔄") == std::string::npos ? 0 : o.out.find("🔄") - std::min<size_t>(o.out.find("🔄"), 4000), 5000);
      // Judged, not merely finished before its grace ran out.
      EXPECT_GT(peers[1]->Requests().size(), 20u);
      break;
    case TurnoverCase::Once:
      EXPECT_EQ(second, 1u);
      EXPECT_NE(o.out.find(") with " + peers[2]->Address() + "\n"), std::string::npos);
      EXPECT_FALSE(peers[2]->Requests().empty());
      break;
    case TurnoverCase::AtMostOnce:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, Turnover,
    ::testing::Values(
        // 16 KiB per 40 ms against 16 KiB per 2 ms, far below its ceiling.
        TurnoverCase{"SlowPeerGivesWayToAWaitingOne", Script{.pace = 2ms}, Script{.pace = 40ms}, Script{.pace = 2ms},
                     TurnoverCase::Once},
        // Five blocks per 40 ms round trip is all our limit lets either
        // carry: a peer never measured is not tried in their place.
        TurnoverCase{"PeersAtTheirCeilingAreKept", Script{.delay = 40ms}, Script{.delay = 45ms}, Script{.pace = 2ms},
                     TurnoverCase::Never},
        TurnoverCase{"EqualPeersDoNotFlap", Script{.pace = 10ms}, Script{.pace = 10ms}, Script{.pace = 10ms},
                     TurnoverCase::AtMostOnce}),
    [](const ::testing::TestParamInfo<TurnoverCase>& info) { return std::string(info.param.name); });

// Peers that hold every place without earning it: the good peer comes after
// them in the tracker's list and gets a place once one of them gives it up.
struct UnearnedCase {
  const char* name;
  Script bad;
  int count;                       // bad peers, holding every place
  std::vector<std::string> lines;  // a line that drops one: any of these
  torrent::Places::Options rules;
};

void PrintTo(const UnearnedCase& c, std::ostream* os) { *os << c.name; }

class UnearnedPlaces : public DownloaderTest, public ::testing::WithParamInterface<UnearnedCase> {};

TEST_P(UnearnedPlaces, GoToThePeerThatDelivers) {
  const UnearnedCase& c = GetParam();
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (int i = 0; i < c.count; ++i) {
    peers.push_back(std::make_unique<ScriptedPeer>(content, withId(c.bad, "-BD000" + std::to_string(i) + "-bad000000000")));
  }
  peers.push_back(std::make_unique<ScriptedPeer>(content, good()));
  auto options = realTimeouts();  // the 30-second request time-out is no way out
  options.PlaceRules = c.rules;
  options.PlaceRules.MaxPeers = c.count;
  const Outcome o = run(content, peers, options, 30s, true, static_cast<std::size_t>(c.count));
  // Every place was held by a bad peer: completing at all means one gave its
  // place up. Others may still be waiting for their tick when it is done.
  EXPECT_TRUE(o.complete) << o.out.substr(o.out.size() > 4000 ? o.out.size() - 4000 : 0);
  std::size_t drops = 0;
  for (const std::string& line : c.lines) {
    drops += count(o.out, line);
    EXPECT_EQ(count(o.out, "Peer " + peers.back()->Name() + " (" + peers.back()->Address() + ") " + line), 0u) << line;
  }
  EXPECT_GE(drops, 1u) << o.out.substr(o.out.size() > 4000 ? o.out.size() - 4000 : 0);
  EXPECT_EQ(count(o.out, "🔄 Connected to " + peers.back()->Address() + " (replacing a lost peer)\n"), 1u);
  EXPECT_EQ(count(o.out, "Request timeout"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Places, UnearnedPlaces,
    ::testing::Values(
        UnearnedCase{"AnnouncesNothing", Script{.idle = true}, 2, {"has no piece we lack, disconnecting\n"},
                     {.UselessLeavesAfter = 300ms}},
        // Has every piece, never lets us have one: normal for a peer we do
        // not upload to.
        UnearnedCase{"KeepsUsChoked", Script{.neverUnchoke = true}, 5, {"kept us choked for "}, {.IdleLeavesAfter = 500ms}},
        // Unchokes, then sits on our requests; its blocks go to the next peer.
        UnearnedCase{"SitsOnOurRequests", Script{.silent = true}, 1, {"sent no block for "}, {.IdleLeavesAfter = 500ms}},
        // Chokes and unchokes, and sends nothing: idle all the while, it is
        // let go as choking or as silent (with our requests or without),
        // whichever it is at that moment.
        UnearnedCase{"FlapsItsChokeAndSendsNothing", Script{.flap = 150ms}, 1,
                     {"kept us choked for ", "sent no block for "},
                     {.IdleLeavesAfter = 400ms}}),
    [](const ::testing::TestParamInfo<UnearnedCase>& info) { return std::string(info.param.name); });

// Scripted swarms for the places and the scheduler: which peers keep their
// places, and that every free slot works. Each row says what its swarm is
// and checks it with counts and states.
struct SwarmCase {
  const char* name;
  int64_t pieces = 48;
  int64_t pieceLength = kPieceLength;
  std::vector<Script> scripts;  // in the tracker's order
  std::size_t handedOver = 5;   // given places at once (as STEP 6 does)
  std::size_t waiting = 0;      // then connected late, waiting for a place
  std::function<void(torrent::DownloaderOptions&, torrent::PeerPool::Options&)> tune = nullptr;
  // The swarm's peers and what the run printed, once it completed.
  std::function<void(std::vector<std::unique_ptr<ScriptedPeer>>&, const std::string& out)> check;
};

void PrintTo(const SwarmCase& c, std::ostream* os) { *os << c.name; }

class Swarms : public DownloaderTest, public ::testing::WithParamInterface<SwarmCase> {};

TEST_P(Swarms, PlacesAndSlots) {
  const SwarmCase& c = GetParam();
  Content content = makeContent(c.pieces * c.pieceLength, c.pieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (std::size_t i = 0; i < c.scripts.size(); ++i) {
    Script script = c.scripts[i];
    script.id = fmt::format("-SW{:04d}-swarm0000000", i);  // a name of its own in the log
    peers.push_back(std::make_unique<ScriptedPeer>(content, script));
  }
  auto options = realTimeouts();
  options.PlaceRules.MaxPeers = static_cast<int>(c.handedOver);
  torrent::PeerPool::Options poolRules{.Backoff = 50ms, .ReplacedBackoff = 300ms};
  if (c.tune) c.tune(options, poolRules);
  const Outcome o = run(content, peers, options, 40s, true, c.handedOver, c.waiting, poolRules);
  const std::string tail = o.out.substr(o.out.size() > 6000 ? o.out.size() - 6000 : 0);
  ASSERT_TRUE(o.complete) << tail;
  c.check(peers, o.out);
  if (::testing::Test::HasFailure()) {
    std::cerr << tail;
    // The places' decisions, which the tail may have lost.
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      if (line.find("🔄") != std::string::npos || line.find("disconnecting") != std::string::npos) std::cerr << line << "\n";
    }
  }
}

// Lines of ours that name the peer at this address.
size_t linesNaming(const std::string& out, const ScriptedPeer& p, const std::string& what) {
  size_t n = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("(" + p.Address()) != std::string::npos && line.find(what) != std::string::npos) ++n;
  }
  return n;
}

// Two peers each send one block of a piece (each leaves its first request
// of the other block unanswered): the failed piece has two senders. It
// counts against neither, and is fetched again from one, then from the
// other, each failing alone.
TEST_F(DownloaderTest, BlockStoredWhileItsPieceCompletesCountsAsASender) {
  Content content = makeContent(kPieceLength);  // one piece of two blocks: endgame at once
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(
      content, withId(Script{.corruptAll = true, .delay = 300ms, .skipsFirst = pieces::kBlockSize}, "-XX0001-liar00000001")));
  peers.push_back(std::make_unique<ScriptedPeer>(
      content, withId(Script{.corruptAll = true, .delay = 300ms, .skipsFirst = 0}, "-XX0001-liar00000002")));
  auto options = fast();
  options.MaxFailedPieces = 1;
  const Outcome o = run(content, peers, options, 6s);
  // Neither goes at the first verdict: the piece is tried twice again.
  EXPECT_EQ(count(o.out, "Piece 0 failed validation"), 3u) << o.out;
  for (const auto& p : peers) EXPECT_EQ(linesNaming(o.out, *p, "sent 1 pieces that failed verification"), 1u);
}

// Standard output stalls (a pager, Ctrl+S) at one peer's line, behind a
// buffer as the program's own output is: the download completes meanwhile.
TEST_F(DownloaderTest, StalledOutputStopsNoDownload) {
  Content content = makeContent(24 * kPieceLength);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{.chokeAfterBlocks = 4}));
  peers.push_back(std::make_unique<ScriptedPeer>(content, good()));
  // Shared with the sink: the stalled peer's task outlives the test.
  struct Stall {
    std::mutex mu;
    bool stalled = false;
    std::string held;  // what waits for the terminal
  };
  const auto stall = std::make_shared<Stall>();
  common::SetOutForTesting([stall](std::string_view text) {
    std::lock_guard lock(stall->mu);
    if (text.find(" choked us") != std::string_view::npos) stall->stalled = true;
    if (stall->stalled) {
      stall->held.append(text);
    } else {
      (void)std::fwrite(text.data(), 1, text.size(), stdout);
    }
  });
  const Outcome o = run(content, peers, fast(), 5s);
  common::SetOutForTesting(nullptr);
  {
    std::lock_guard lock(stall->mu);
    EXPECT_TRUE(stall->stalled);
    std::fwrite(stall->held.data(), 1, stall->held.size(), stdout);
  }
  EXPECT_TRUE(o.complete) << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
}

Script paced(int ms) { return Script{.pace = std::chrono::milliseconds(ms)}; }

// A disk whose every flush takes this long.
void slowFlushes(torrent::DownloaderOptions& o, std::chrono::milliseconds each) {
  o.StorageOps.Fdatasync = [sys = o.StorageOps.Fdatasync, each](int fd) {
    std::this_thread::sleep_for(each);
    return sys(fd);
  };
}
Script choking() { return Script{.maxConnections = 10, .neverUnchoke = true}; }

std::vector<Script> repeat(int n, const Script& s) { return std::vector<Script>(static_cast<std::size_t>(n), s); }
std::vector<Script> join(std::vector<Script> a, const std::vector<Script>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
int64_t blocksServedBy(std::vector<std::unique_ptr<ScriptedPeer>>& peers, std::size_t from, std::size_t to) {
  int64_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += static_cast<int64_t>(peers[i]->Requests().size());
  return n;
}

INSTANTIATE_TEST_SUITE_P(
    Places, Swarms,
    ::testing::Values(
        // The slower of two placed peers gives its place to a waiting peer
        // never measured only to try it; that one proves slower still: the
        // known peer, waiting connected, comes back in its place, and nobody
        // trades back again.
        SwarmCase{.name = "ExploredPeerComesBackForASlowerOne",
                  .pieces = 800,
                  .scripts = {paced(4), Script{.maxConnections = 10, .pace = 6ms}, paced(12)},
                  .handedOver = 2,
                  .waiting = 1,
                  .check =
                      [](auto& peers, const std::string& out) {
                        EXPECT_EQ(linesNaming(out, *peers[1], "Replacing"), 1u);
                        EXPECT_EQ(count(out, "with " + peers[2]->Address() + "\n"), 1u);
                        EXPECT_EQ(count(out, "with " + peers[1]->Address() + "\n"), 1u) << "it came back";
                        EXPECT_LE(count(out, "🔄 Replacing"), 2u);
                        EXPECT_GT(blocksServedBy(peers, 1, 2), blocksServedBy(peers, 2, 3));
                      }},
        // A peer clearly slower than the other gives its place to a waiting
        // peer that proves slower still: waiting connected, it comes back in
        // that one's place.
        SwarmCase{.name = "ReplacedPeerComesBackForASlowerOne",
                  .pieces = 1000,
                  .scripts = {paced(8), Script{.maxConnections = 10, .pace = 20ms}, paced(100)},
                  .handedOver = 2,
                  .waiting = 1,
                  .check =
                      [](auto& peers, const std::string& out) {
                        EXPECT_EQ(count(out, "🔄 Replacing slow peer " + peers[1]->Name() + " ("), 1u);
                        EXPECT_EQ(count(out, "with " + peers[1]->Address() + "\n"), 1u) << "it came back";
                      }},
        // The only place is held by a peer that unchokes us now and then
        // and never sends a block: it is not young for ever, and gives way
        // to the peer that waits, long before it would be dropped.
        SwarmCase{.name = "FlappingPeerGivesWayToAWaitingOne",
                  .pieces = 24,
                  .scripts = {Script{.flap = 150ms}, paced(10)},
                  .handedOver = 1,
                  .waiting = 1,
                  .tune = [](auto& o, auto&) { o.PlaceRules.IdleGivesWayAfter = 500ms; },
                  .check =
                      [](auto& peers, const std::string& out) {
                        EXPECT_EQ(count(out, "🔄 Replacing peer " + peers[0]->Name() + " ("), 1u);
                        EXPECT_EQ(linesNaming(out, *peers[0], "disconnecting"), 0u);
                      }},
        // A leecher: the only source of two pieces, slow, and then of one
        // more that it announces a moment after we have caught up with it.
        // Useful for longer than the useless rule's time, it is not dropped
        // the moment it has nothing we lack.
        SwarmCase{.name = "LeecherThatCaughtUpIsKeptForItsNextPiece",
                  .pieces = 8,
                  .scripts = {Script{.has = [](int64_t i) { return i < 2; },
                                     .pace = 600ms,
                                     .lateHave = 7,
                                     .lateHaveAfter = 3000ms},
                              Script{.has = [](int64_t i) { return i >= 2 && i < 7; }, .pace = 50ms}},
                  .handedOver = 2,
                  .tune = [](auto& o, auto&) { o.PlaceRules.UselessLeavesAfter = 1500ms; },
                  .check =
                      [](auto& peers, const std::string& out) {
                        EXPECT_EQ(linesNaming(out, *peers[0], "has no piece we lack"), 0u);
                      }},
        // Four peers keep us choked, one delivers, three more choking ones
        // wait: the choking ones give way, the deliverer never.
        SwarmCase{.name = "LoneDelivererAmongChokingPeers",
                  .scripts = join(join(repeat(4, choking()), {paced(20)}), repeat(3, choking())),
                  .handedOver = 5,
                  .waiting = 3,
                  // The waiting peers come a tick after the placed ones and
                  // are as idle a tick later: the places see the placed ones
                  // give way half a tick before the waiting ones would.
                  .tune = [](auto& o, auto&) { o.PlaceRules.IdleGivesWayAfter = 250ms; },
                  .check =
                      [](auto& peers, const std::string& out) {
                        EXPECT_EQ(linesNaming(out, *peers[4], "Replacing"), 0u);
                        EXPECT_EQ(linesNaming(out, *peers[4], "disconnecting"), 0u);
                        EXPECT_GE(count(out, "which kept us choked for "), 1u);
                        EXPECT_GE(peers[4]->Requests().size(), 96u) << "it delivered every block";
                      }},
        // Of the waiting peers, the one that unchokes us once told we are
        // interested takes the slow peer's place, not the choking ones
        // that came before it.
        SwarmCase{.name = "WaitingPeerThatUnchokesComesFirst",
                  .pieces = 300,
                  .scripts = {paced(60), paced(5), choking(), choking(), paced(5)},
                  .handedOver = 2,
                  .waiting = 3,
                  .check =
                      [](auto& peers, const std::string& out) {
                        EXPECT_EQ(count(out, "with " + peers[4]->Address()), 1u);
                        EXPECT_EQ(count(out, "with " + peers[2]->Address()), 0u);
                        EXPECT_EQ(count(out, "with " + peers[3]->Address()), 0u);
                      }},
        // Every peer slow alike: each is tried, none flaps back and forth.
        // The three waiting peers take a place once each; a peer that a
        // busy machine measured faster than the one that took its place
        // may win it back once.
        SwarmCase{.name = "EveryPeerSlow",
                  .pieces = 100,
                  .scripts = repeat(6, paced(15)),
                  .handedOver = 3,
                  .check =
                      [](auto& peers, const std::string& out) {
                        for (auto& p : peers) EXPECT_LE(linesNaming(out, *p, "Replacing"), 1u) << p->Address();
                        EXPECT_LE(count(out, "🔄 Replacing"), 4u);
                      }},
        // The fast peers come after the first batch and its late ones: found
        // as untried addresses, they deliver most of the blocks.
        SwarmCase{.name = "FastPeersListedLast",
                  .pieces = 200,
                  .scripts = join(repeat(8, paced(30)), repeat(2, paced(1))),
                  .handedOver = 3,
                  .waiting = 3,
                  .check =
                      [](auto& peers, const std::string&) {
                        EXPECT_GT(blocksServedBy(peers, 8, 10), blocksServedBy(peers, 0, 8));
                      }},
        // Unchoked and idle for long (its one piece was done by the other),
        // then it announces the piece only it has: asked now, it is not
        // dropped for the time it had nothing to do.
        SwarmCase{.name = "IdlePeerAskedLater",
                  .pieces = 8,
                  .scripts = {Script{.has = [](int64_t i) { return i == 0; }, .lateHave = 7, .lateHaveAfter = 1500ms},
                              Script{.has = [](int64_t i) { return i != 7; }}},
                  .handedOver = 2,
                  .tune =
                      [](auto& o, auto&) {
                        o.PlaceRules.IdleLeavesAfter = 300ms;
                      },
                  .check =
                      [](auto& peers, const std::string& out) {
                        EXPECT_EQ(linesNaming(out, *peers[0], "disconnecting"), 0u);
                      }},
        // Every answer comes after our time-out: each timed-out request is
        // cancelled on the wire, and the block that comes late all the same
        // is kept while it is still missing.
        SwarmCase{.name = "LateBlockAfterTimeoutIsKept",
                  .pieces = 4,
                  .scripts = {Script{.delay = 1500ms}},
                  .handedOver = 1,
                  .tune = [](auto& o, auto&) { o.RequestTimeout = 1s; },
                  .check =
                      [](auto& peers, const std::string&) {
                        EXPECT_FALSE(peers[0]->Cancels().empty());
                      }},
        // A choke drops our requests; the peer answers them all the same. The
        // late answers are dropped and cancel nothing: the other peer, asked
        // for those blocks meanwhile, keeps its requests.
        SwarmCase{.name = "DroppedLateBlockCancelsNothing",
                  .pieces = 12,
                  .scripts = {Script{.answersAfterChoke = true}, paced(100)},
                  .handedOver = 2,
                  .check =
                      [](auto& peers, const std::string&) {
                        EXPECT_FALSE(peers[0]->Requests().empty());
                        EXPECT_TRUE(peers[1]->Cancels().empty());
                      }},
        // A peer that spoils the pieces another peer began (that one leaves
        // after three blocks and comes back), and after three of them every
        // piece: a piece of both peers' blocks counts against neither, and
        // is fetched again from one; the liar's own pieces count against it.
        SwarmCase{.name = "CorruptPeerFinishingOthersPieces",
                  .pieces = 48,
                  .scripts = {Script{.disconnectAfterBlocks = 3, .maxConnections = 1000},
                              Script{.pace = 20ms, .corruptsOthersPieces = true, .spoilsAllAfter = 3}},
                  .handedOver = 2,
                  .tune = [](auto& o, auto&) { o.RefuseFor = 3s; },
                  .check =
                      [](auto& peers, const std::string& out) {
                        EXPECT_EQ(linesNaming(out, *peers[1], "sent 3 pieces that failed verification"), 1u);
                        EXPECT_EQ(linesNaming(out, *peers[0], "failed verification"), 0u);
                      }},
        // The same with peers that stay: the honest one chokes us every
        // three blocks, its piece released half-done, and the liar, which
        // chokes us too, finishes it; the honest one finishes the liar's.
        // Each failed piece of both is fetched again from one peer alone:
        // only the liar is banned, the honest peer is kept.
        SwarmCase{.name = "HonestAndCorruptPeersFinishEachOthersPieces",
                  .pieces = 48,
                  .scripts = {Script{.rechokeEvery = 3},
                              Script{.pace = 20ms, .corruptsOthersPieces = true, .spoilsAllAfter = 3, .rechokeEvery = 5}},
                  .handedOver = 2,
                  .tune =
                      [](auto& o, auto&) {
                        o.RefuseFor = 3s;
                        o.StorageTasks = 1;  // verdicts in the order the pieces came
                      },
                  .check =
                      [](auto& peers, const std::string& out) {
                        EXPECT_EQ(linesNaming(out, *peers[1], "sent 3 pieces that failed verification"), 1u);
                        EXPECT_EQ(linesNaming(out, *peers[0], "failed verification"), 0u);
                        EXPECT_EQ(linesNaming(out, *peers[0], "disconnecting"), 0u);
                      }},
        // Our disk holds intake up for longer than the snub time: no peer
        // is blamed for the blocks it could not send meanwhile.
        SwarmCase{.name = "StorageStallIsNotBlamedOnPeers",
                  .pieces = 6,
                  .scripts = {Script{}},
                  .handedOver = 1,
                  .tune =
                      [](auto& o, auto&) {
                        o.StorageTasks = 1;
                        o.MaxWaitingBytes = 1;
                        o.PlaceRules.IdleLeavesAfter = 200ms;
                        slowFlushes(o, 500ms);
                      },
                  .check = [](auto&, const std::string& out) { EXPECT_EQ(count(out, "sent no block"), 0u); }},
        // The only peer sends the last block and leaves for good while the
        // last pieces are still being flushed: that is a finished run, not
        // "All peers are gone".
        SwarmCase{.name = "LastPiecesInStorageWhenThePeerLeaves",
                  .pieces = 6,
                  .scripts = {Script{.disconnectAfterBlocks = 12}},
                  .handedOver = 1,
                  .tune = [](auto& o, auto&) { slowFlushes(o, 300ms); },
                  .check = [](auto&, const std::string& out) { EXPECT_EQ(count(out, "All peers are gone"), 0u); }},
        // The peers that replaced a slow one leave for good: the slow one,
        // waiting connected, takes a free place again rather than leaving
        // every place empty.
        SwarmCase{.name = "SlowPeerWaitingTakesAFreePlace",
                  .pieces = 200,
                  .scripts = {Script{.maxConnections = 10, .pace = 40ms},
                              Script{.disconnectAfterBlocks = 150, .pace = 5ms},
                              Script{.disconnectAfterBlocks = 30}},
                  .handedOver = 2,
                  .check =
                      [](auto& peers, const std::string& out) {
                        EXPECT_EQ(linesNaming(out, *peers[0], "Replacing slow peer"), 1u);
                        EXPECT_EQ(count(out, "🔄 Connected to " + peers[0]->Address() + " (replacing a lost peer)"), 1u);
                      }},
        // A peer whose one piece another peer (slow) is assigned: its free
        // slots take that piece's unasked blocks while other pieces are
        // still to be had by others.
        SwarmCase{.name = "FreeSlotsTakeAnotherPeersUnaskedBlocks",
                  .pieces = 8,
                  .pieceLength = 16 * pieces::kBlockSize,
                  .scripts = {Script{.has = [](int64_t i) { return i == 0; }, .pace = 100ms},
                              Script{.has = [](int64_t i) { return i != 0; }, .pace = 5ms},
                              Script{.has = [](int64_t i) { return i == 0; }, .bitfieldDelay = 300ms}},
                  .handedOver = 3,
                  .check = [](auto& peers, const std::string&) { EXPECT_FALSE(peers[2]->Requests().empty()); }}),
    [](const ::testing::TestParamInfo<SwarmCase>& info) { return std::string(info.param.name); });

// The torrent of `content` as the files "album/a.bin", "album/empty" and
// "album/sub/b.bin", cut so that pieces span them.
Content multiFile(Content content) {
  auto info = std::make_shared<torrent::Info>(*content.torrent.Info);
  info->Name = "album";
  info->Length.reset();
  const int64_t total = static_cast<int64_t>(content.bytes.size());
  info->Files = {{5 * kPieceLength + 3, {"a.bin"}, std::nullopt},
                 {0, {"empty"}, std::nullopt},
                 {total - 5 * kPieceLength - 3, {"sub", "b.bin"}, std::nullopt}};
  content.torrent.Info = info;
  return content;
}

// Puts every file of the torrent under the web server's root, as a seed
// at its "/" serves them; `spoil` flips a byte at that stream offset.
void serve(const webseed::testing::Nginx& nginx, const Content& content, const std::string& under,
           int64_t spoil = -1) {
  std::vector<uint8_t> bytes = content.bytes;
  if (spoil >= 0) bytes[static_cast<size_t>(spoil)] ^= 1;
  for (const file::FileInfo& f : torrent::createFileInfoFromTorrent(content.torrent)) {
    nginx.Put(under + f.Path, std::string_view(reinterpret_cast<const char*>(bytes.data()) + f.Offset,
                                               static_cast<size_t>(f.Length)));
  }
}

class WebSeedDownload : public DownloaderTest {
 protected:
  struct Seeded {
    bool exact = false;  // complete, every file byte-exact
    std::optional<std::string> failure;
    std::size_t seedsSeen = 0;  // most web seeds in use at a sample
    std::size_t seedsLeft = 0;  // in use at the end
    std::string out;
  };

  // A --fast download from the web seeds and the peers (connected at once,
  // the only addresses of the peer source).
  Seeded seeded(const Content& content, std::vector<std::string> seeds,
                std::vector<std::unique_ptr<ScriptedPeer>>& peers, std::chrono::seconds limit,
                const std::function<void(torrent::DownloaderOptions&)>& tune = {}) {
    Seeded o;
    torrent::DownloaderOptions options = fast();
    options.Fast = true;
    options.WebSeeds = std::move(seeds);
    if (tune) tune(options);
    ::testing::internal::CaptureStdout();
    {
      torrent::Downloader dl(content.torrent, dir_.string(), options);
      if (dl.Start()) {
        std::vector<std::string> addresses;
        for (auto& p : peers) addresses.push_back(p->Address());
        auto pool = std::make_unique<torrent::PeerPool>(addresses, addresses.size(),
                                                        torrent::PeerPool::Options{.Backoff = 50ms});
        for (std::size_t i = 0; i < addresses.size(); ++i) {
          pool->Connected(i);
          dl.AddPeer(dial(addresses[i], content.torrent), i);
        }
        const auto dialer = std::make_shared<torrent::Dialer>(
            [&content](const std::string& addr, std::stop_token, torrent::DialDone done) {
              std::thread([&content, addr, done] { done(tryDial(addr, content.torrent)); }).detach();
            },
            4);
        dl.SetPeerSource(std::move(pool), dialer);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!dl.IsComplete() && !dl.FailedToken().stop_requested() &&
               std::chrono::steady_clock::now() < deadline) {
          o.seedsSeen = std::max(o.seedsSeen, dl.GetStatus().WebSeeds);
          std::this_thread::sleep_for(2ms);
        }
        o.exact = dl.IsComplete();
        o.failure = dl.GetFailure();
        o.seedsLeft = dl.GetStatus().WebSeeds;
        dl.Stop();
      }
    }
    std::fflush(stdout);
    o.out = ::testing::internal::GetCapturedStdout();
    for (const file::FileInfo& f : torrent::createFileInfoFromTorrent(content.torrent)) {
      std::ifstream in(dir_ / f.Path, std::ios::binary);
      const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      o.exact = o.exact && std::equal(got.begin(), got.end(), content.bytes.begin() + f.Offset,
                                      content.bytes.begin() + f.Offset + f.Length) &&
                static_cast<int64_t>(got.size()) == f.Length;
    }
    return o;
  }
};

// One web seed and no peer at all: the run does not end for want of peers,
// and every file arrives byte-exact, single- and multi-file alike.
TEST_F(WebSeedDownload, FromOneSeedAlone) {
  webseed::testing::Nginx nginx;
  ASSERT_EQ(nginx.Failure(), "");
  const Content single = makeContent(80 * kPieceLength - 100);
  const Content multi = multiFile(makeContent(48 * kPieceLength + 7));
  serve(nginx, single, "one/");
  serve(nginx, multi, "many/");
  const struct {
    const char* name;
    const Content& content;
    std::string seed;
  } cases[] = {{"single", single, nginx.Url("/one/data.bin")}, {"multi", multi, nginx.Url("/many/")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScriptedPeer>> none;
    const Seeded o = seeded(c.content, {c.seed}, none, 30s);
    EXPECT_TRUE(o.exact) << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
    EXPECT_FALSE(o.failure) << *o.failure;
    EXPECT_EQ(o.seedsSeen, 1u);
    EXPECT_NE(o.out.find("🌐 Fetching from web seed " + c.seed + "\n"), std::string::npos);
    fs::remove_all(dir_);
  }
}

// A seed's pieces that find the storage queue full wait for it, as a peer's
// do, and none is lost.
TEST_F(WebSeedDownload, PiecesWaitForAFullStorageQueue) {
  webseed::testing::Nginx nginx;
  ASSERT_EQ(nginx.Failure(), "");
  const Content content = makeContent(72 * kPieceLength);
  serve(nginx, content, "");
  std::vector<std::unique_ptr<ScriptedPeer>> none;
  const Seeded o = seeded(content, {nginx.Url("/data.bin")}, none, 30s, [](auto& options) {
    options.StorageTasks = 1;
    options.MaxWaitingBytes = 1;
    slowFlushes(options, 5ms);
  });
  EXPECT_TRUE(o.exact) << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
  EXPECT_FALSE(o.failure);
}

// A seed whose bytes fail a piece's hash is dropped, and that piece comes
// from the peer.
TEST_F(WebSeedDownload, SeedWithWrongBytesIsDroppedAndAPeerFinishes) {
  webseed::testing::Nginx nginx;
  ASSERT_EQ(nginx.Failure(), "");
  const Content content = makeContent(24 * kPieceLength);
  serve(nginx, content, "", 5 * kPieceLength + 9);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.push_back(std::make_unique<ScriptedPeer>(content, Script{}));
  const std::string seed = nginx.Url("/data.bin");
  const Seeded o = seeded(content, {seed}, peers, 30s);
  EXPECT_TRUE(o.exact) << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
  EXPECT_NE(o.out.find("❌ Web seed " + seed + ": piece 5 failed verification; not used again\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(o.seedsLeft, 0u);
  const auto asked = peers[0]->Requests();
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& r) { return r.first == 5; }));
}

// A seed that only answers 404 is waited on while it rests; once it is out
// of tries and no peer is left either, the run ends with the usual line.
TEST_F(WebSeedDownload, SeedThatIsNeverFoundEndsTheRunOnceOutOfTries) {
  webseed::testing::Nginx nginx;
  ASSERT_EQ(nginx.Failure(), "");
  const Content content = makeContent(8 * kPieceLength);
  const std::string seed = nginx.Url("/gone/data.bin");
  std::vector<std::unique_ptr<ScriptedPeer>> none;
  const Seeded o = seeded(content, {seed}, none, 30s, [](auto& options) { options.WebSeedRest = 50ms; });
  ASSERT_TRUE(o.failure) << o.out;
  EXPECT_EQ(*o.failure, "❌ All peers are gone: 0 of 8 pieces verified");
  EXPECT_NE(o.out.find("⚠️ Web seed " + seed + ": not found (404); tried again in 1 s\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("⚠️ Web seed " + seed + ": not found (404); not tried again\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.seedsSeen, 1u);
  EXPECT_EQ(o.seedsLeft, 0u);
}

}  // namespace
