#include "internal/common/test_socket.hpp"
#include "internal/webseed/source.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/console.hpp"
#include "internal/common/event_loop.hpp"
#include "internal/common/test_util.hpp"
#include "internal/webseed/test_nginx.hpp"

namespace webseed {
namespace {

using common::testing::OnLoop;
using testing::Pattern;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kPieceLength = 32768;

// A loopback HTTP server for one file that answers its first `busy`
// requests with a 503 and "Retry-After: 1", then serves ranges; it keeps
// every Range it was asked for.
class RangeServer {
 public:
  RangeServer(std::string body, int busy) : body_(std::move(body)), busy_(busy) {
    const auto listener = common::testing::BindLoopback(SOCK_STREAM, 8);
    EXPECT_GE(listener.fd, 0);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~RangeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/data.bin", port_); }
  std::vector<std::pair<int64_t, int64_t>> Ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      long long from = 0, to = 0;
      const auto at = request.find("Range: bytes=");
      if (busy_ > 0) {
        --busy_;
        reply = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (at != std::string::npos && std::sscanf(request.c_str() + at, "Range: bytes=%lld-%lld", &from, &to) == 2) {
        {
          std::lock_guard lock(mu_);
          ranges_.emplace_back(from, to - from + 1);
        }
        reply = fmt::format(
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n",
            from, to, body_.size(), to - from + 1);
        reply += body_.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
      } else {
        reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      for (size_t done = 0; done < reply.size();) {
        const ssize_t n = ::write(c, reply.data() + done, reply.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  const std::string body_;
  int busy_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> ranges_;
};

// A torrent's files (name "data.bin", or "album/<path>" when several), the
// manager that stores them, and the seeds under test, whose completed pieces
// are verified and settled on the loop as the download's are.
class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("source_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    if (sources_) OnLoop([&] { sources_.reset(); });
    fs::remove_all(dir_);
  }

  void layout(std::vector<std::pair<std::string, int64_t>> files) {
    int64_t offset = 0;
    for (auto& [path, length] : files) {
      const bool pad = padding_.size() > files_.size() && padding_[files_.size()];
      files_.push_back({path, length, offset, pad});
      bytes_ += pad ? std::string(static_cast<size_t>(length), '\0')
                    : Pattern(static_cast<size_t>(length), static_cast<uint32_t>(offset + 1));
      offset += length;
    }
    std::vector<common::Bytes20> hashes;
    for (int64_t off = 0; off < offset; off += kPieceLength) {
      common::Bytes20 h;
      SHA1(reinterpret_cast<const uint8_t*>(bytes_.data()) + off,
           static_cast<size_t>(std::min(kPieceLength, offset - off)), h.data());
      hashes.push_back(h);
    }
    manager_ = pieces::NewManager(hashes, kPieceLength, offset, files_, dir_.string());
    ASSERT_TRUE(manager_->Initialize());
  }
  // The bytes of file i.
  std::string fileBytes(size_t i) const {
    return bytes_.substr(static_cast<size_t>(files_[i].Offset), static_cast<size_t>(files_[i].Length));
  }

  void start(std::vector<std::string> urls, std::chrono::milliseconds rest = 30'000ms,
             std::function<bool()> mayFetch = {}, decltype(Sources::Options::TakeOver) takeOver = {},
             decltype(Sources::Options::Stored) stored = {}) {
    OnLoop([&] {
      sources_ = std::make_unique<Sources>(
          common::NetworkLoop(), std::move(urls), files_, kPieceLength, *manager_,
          [this](pieces::CompletedPiece&& piece) {
            // Verified on a later turn, as the storage tasks report.
            ++submitted_;
            asio::post(common::NetworkLoop(), [this, piece = std::move(piece)]() mutable {
              auto verdict = manager_->FinishPiece(piece);
              manager_->SettlePiece(piece.Index, verdict && *verdict);
              if (verdict && !*verdict) sources_->OnPieceFailed(piece.Index, piece.Senders);
              manager_->GiveBack(std::move(piece));
            });
            return true;
          },
          Sources::Options{.Rest = rest,
                           .MayFetch = std::move(mayFetch),
                           .TakeOver = std::move(takeOver),
                           .MayShare = {},
                           .Stored = std::move(stored)});
      sources_->Tick();
    });
  }
  // Ticks as the download does until done() or the limit.
  template <typename Done>
  bool tickUntil(Done done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (OnLoop([&] { return done(); })) return true;
      OnLoop([&] { sources_->Tick(); });
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool complete() {
    return tickUntil([&] { return manager_->IsComplete(); });
  }
  std::string onDisk(const std::string& path) const {
    std::ifstream in(dir_ / path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
  std::vector<file::FileInfo> files_;
  std::string bytes_;
  std::unique_ptr<pieces::Manager> manager_;
  std::unique_ptr<Sources> sources_;
  int submitted_ = 0;  // the loop's: pieces the seeds completed
  std::vector<bool> padding_;  // per file, as the torrent's "attr" says
};

// Ranges cover several pieces: the first is 1 MiB, later ones follow the
// seed's rate within 64 MiB, together they cover the file once, and the
// file arrives byte-exact (its last piece short).
TEST_F(SourcesTest, FetchesRunsOfPiecesInFewRanges) {
  layout({{"data.bin", 96 * kPieceLength - 100}});
  RangeServer server(bytes_, 0);
  ::testing::internal::CaptureStdout();
  start({server.Url()});
  const bool done = complete();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << out;
  EXPECT_EQ(onDisk("data.bin"), bytes_);
  auto ranges = server.Ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), (std::pair<int64_t, int64_t>{0, int64_t{1} << 20}));
  int64_t covered = 0;
  for (const auto& [from, length] : ranges) {
    EXPECT_EQ(from % kPieceLength, 0);
    EXPECT_LE(length, int64_t{64} << 20);
    covered += length;
  }
  EXPECT_EQ(covered, static_cast<int64_t>(bytes_.size()));
  EXPECT_LT(ranges.size(), 96u / 4);
  EXPECT_EQ(out.find("🌐 Fetching from web seed " + server.Url() + "\n"), out.rfind("🌐"));
  EXPECT_EQ(OnLoop([&] { return sources_->InUse(); }), 1u);
}

// Pieces are stored as their bytes come, not when the range ends; while
// the disk is behind, the ranges out pause instead of piling bytes up, and
// they go on once it has caught up.
TEST_F(SourcesTest, RangesPauseWhileTheDiskIsBehind) {
  layout({{"data.bin", 128 * kPieceLength}});
  RangeServer server(bytes_, 0);
  bool caughtUp = false;
  ::testing::internal::CaptureStdout();
  start({server.Url()}, 30'000ms, [&] { return caughtUp || submitted_ < 4; });
  // The first two ranges are a megabyte each: 64 pieces.
  EXPECT_TRUE(tickUntil([&] { return submitted_ >= 4; }));
  tickUntil([] { return false; }, 1s);
  const int whilePaused = OnLoop([&] { return submitted_; });
  EXPECT_LT(whilePaused, 64);
  EXPECT_EQ(server.Ranges().size(), 2u);
  OnLoop([&] { caughtUp = true; });  // taken up at the next tick
  const bool done = complete();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << out;
  EXPECT_EQ(onDisk("data.bin"), bytes_);
}

// A seed also fetches the pieces that peers hold and do not deliver: a
// range passes through them, and once no free piece is left it takes them
// one by one. It says which blocks it stored, so that the peers' requests
// for them can go, and leaves the pieces the peers' when it fails.
TEST_F(SourcesTest, TakesOverPeersPieces) {
  struct Case {
    const char* name;
    std::vector<int64_t> atPeers;
    std::size_t ranges;
    bool tookOver;  // asked for a piece once nothing was free
  };
  const Case cases[] = {
      {"a range passes through a peer's piece", {5}, 1, false},
      {"with nothing free, one piece at a time", {0, 1, 2, 3, 4, 5, 6, 7}, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_.clear();
    bytes_.clear();
    fs::remove_all(dir_);
    layout({{"data.bin", 8 * kPieceLength}});
    OnLoop([&] {
      for (int64_t i : c.atPeers) manager_->MarkPieceAsPending(i);
    });
    RangeServer server(bytes_, 0);
    std::vector<std::pair<int64_t, int64_t>> stored;  // (piece, begin)
    std::vector<int64_t> completed;
    bool tookOver = false;
    ::testing::internal::CaptureStdout();
    start(
        {server.Url()}, 30'000ms, {},
        [&](const std::function<bool(int64_t)>& held) -> int64_t {
          EXPECT_EQ(manager_->FirstFreeRun(0, 8).second, 0) << "asked while pieces were free";
          for (int64_t i : c.atPeers) {
            if (!held(i) && manager_->GetPieceState(i) == pieces::PieceState::Pending) {
              tookOver = true;
              return i;
            }
          }
          return -1;
        },
        [&](int64_t piece, int64_t begin, bool done) {
          stored.emplace_back(piece, begin);
          if (done) completed.push_back(piece);
        });
    const bool done = complete();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << out;
    EXPECT_EQ(onDisk("data.bin"), bytes_);
    EXPECT_EQ(server.Ranges().size(), c.ranges);
    OnLoop([&] {
      EXPECT_EQ(tookOver, c.tookOver);
      EXPECT_EQ(stored.size(), 2 * c.atPeers.size());  // two blocks a piece
      std::sort(completed.begin(), completed.end());
      EXPECT_EQ(completed, c.atPeers);
      sources_.reset();
    });
  }
}

// The server's 503 is waited out for its Retry-After, and the same seed
// then serves every piece.
TEST_F(SourcesTest, WaitsOutA503AndGoesOn) {
  layout({{"data.bin", 8 * kPieceLength}});
  RangeServer server(bytes_, 1);
  ::testing::internal::CaptureStdout();
  start({server.Url()});
  const bool done = complete();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << out;
  EXPECT_EQ(onDisk("data.bin"), bytes_);
  EXPECT_NE(out.find("⚠️ Web seed " + server.Url() + ": unavailable (503); tried again in 1 s\n"), std::string::npos)
      << out;
}

// Seeds that rest give their places up at once: a live seed after more dead
// ones than are used at once serves the torrent while they wait, with no
// tick between (one comes only every second in a download).
TEST_F(SourcesTest, DeadSeedsAtTheFrontLeaveTheirPlaces) {
  layout({{"data.bin", 8 * kPieceLength}});
  RangeServer server(bytes_, 0);
  std::vector<std::string> urls(Sources::kMaxInUse + 2, "http://127.0.0.1:1/data.bin");
  urls.push_back(server.Url());
  ::testing::internal::CaptureStdout();
  start(urls, 3'600'000ms);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool done = false;
  while (!(done = OnLoop([&] { return manager_->IsComplete(); })) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << out;
  EXPECT_EQ(onDisk("data.bin"), bytes_);
}

// A seed's address may carry its credentials: they go to the server, never
// into a line.
TEST_F(SourcesTest, APasswordInTheAddressIsNeverPrinted) {
  layout({{"data.bin", 2 * kPieceLength}});
  RangeServer server(bytes_, 1);
  const std::string url = server.Url();
  const size_t host = url.find("://") + 3;
  ::testing::internal::CaptureStdout();
  start({url.substr(0, host) + "alice:s3cret@" + url.substr(host)});
  const bool done = complete();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  const std::string shown = url.substr(0, host) + "alice:***@" + url.substr(host);
  EXPECT_NE(out.find("⚠️ Web seed " + shown + ": unavailable (503)"), std::string::npos) << out;
  EXPECT_NE(out.find("🌐 Fetching from web seed " + shown + "\n"), std::string::npos) << out;
}

// A piece that spans files takes one range per file, each from the file's
// own address.
TEST_F(SourcesTest, MultiFileTorrentFromNginx) {
  testing::Nginx nginx;
  ASSERT_EQ(nginx.Failure(), "");
  layout({{"album/a.bin", 3 * kPieceLength + 5}, {"album/empty", 0}, {"album/sub/b c.bin", 2 * kPieceLength - 7},
          {"album/z.bin", 17}});
  for (size_t i = 0; i < files_.size(); ++i) nginx.Put(files_[i].Path, fileBytes(i));
  ::testing::internal::CaptureStdout();
  start({nginx.Url("/")});
  const bool done = complete();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << out;
  for (size_t i = 0; i < files_.size(); ++i) EXPECT_EQ(onDisk(files_[i].Path), fileBytes(i)) << files_[i].Path;
}

// Padding files (BEP 47) are zeros that no seed serves: they are laid in
// here and never asked for, even where a block holds both padding and a
// file's bytes.
TEST_F(SourcesTest, PaddingIsFilledNotFetched) {
  testing::Nginx nginx;
  ASSERT_EQ(nginx.Failure(), "");
  padding_ = {false, true, false, true};
  layout({{"set/a.bin", 2 * kPieceLength + 5000},
          {"set/.pad/27768", kPieceLength - 5000},
          {"set/b.bin", kPieceLength + 1},
          {"set/.pad/32767", kPieceLength - 1}});
  nginx.Put("set/a.bin", fileBytes(0));
  nginx.Put("set/b.bin", fileBytes(2));
  ::testing::internal::CaptureStdout();
  start({nginx.Url("/")});
  const bool done = complete();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << out;
  // A padding file asked for would be a 404 here.
  EXPECT_EQ(out.find("⚠️ Web seed"), std::string::npos) << out;
  for (size_t i : {0u, 2u}) EXPECT_EQ(onDisk(files_[i].Path), fileBytes(i)) << files_[i].Path;
}

struct FailureCase {
  const char* name;
  std::string path;  // under the nginx fixture; empty: a closed port
  std::string reason;
  bool tls = false;  // the path on the fixture's https port
  size_t rests = 4;  // tries rested before it is given up
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SourceFailures : public SourcesTest, public ::testing::WithParamInterface<FailureCase> {};

// A seed that keeps failing rests between tries, says why each time, and
// after its fifth failure in a row (an untrusted certificate: its first) is
// not used again; its pieces are left for the others, none pending and none
// stored.
TEST_P(SourceFailures, RestThenGiveUp) {
  testing::Nginx nginx;
  ASSERT_EQ(nginx.Failure(), "");
  // Longer than a range: a server that ignores Range sends more.
  layout({{"data.bin", 40 * kPieceLength}});
  nginx.Put("data.bin", bytes_);
  nginx.Put("norange/data.bin", bytes_);
  std::string url = "http://127.0.0.1:1/data.bin";
  if (!GetParam().path.empty()) url = GetParam().tls ? nginx.TlsUrl(GetParam().path) : nginx.Url(GetParam().path);
  if (url.empty()) GTEST_SKIP() << "no certificate for the https port";
  ::testing::internal::CaptureStdout();
  start({url}, 10ms);
  const bool gaveUp = tickUntil([&] { return sources_->InUse() == 0; });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(gaveUp) << out;
  const std::string line = "⚠️ Web seed " + url + ": " + GetParam().reason + ";";
  size_t rests = 0;
  for (size_t at = out.find(line + " tried again in "); at != std::string::npos;
       at = out.find(line + " tried again in ", at + 1)) {
    ++rests;
  }
  EXPECT_EQ(rests, GetParam().rests) << out;
  EXPECT_NE(out.find(line + " not tried again\n"), std::string::npos) << out;
  OnLoop([&] {
    EXPECT_TRUE(manager_->GetPendingPieces().empty());
    EXPECT_EQ(manager_->GetBufferedPieces(), 0);
    EXPECT_EQ(manager_->FirstFreeRun(0, 100), (std::pair<int64_t, int64_t>{0, 40}));
  });
}

INSTANTIATE_TEST_SUITE_P(Outcomes, SourceFailures,
                         ::testing::Values(FailureCase{"NotFound", "/gone/data.bin", "not found (404)"},
                                           FailureCase{"IgnoresRange", "/norange/data.bin", "ignores Range"},
                                           FailureCase{"Refused", "", "connection refused"},
                                           // A bare "network error" would name no cause.
                                           FailureCase{"NoReply", "/noreply/data.bin",
                                                       "network error (Empty reply from server)"},
                                           // Waits are the server's, but they count as tries: a seed
                                           // that is always busy does not hold a run for ever.
                                           FailureCase{"AlwaysBusy", "/busy/data.bin", "unavailable (503)"},
                                           // No wait makes a certificate trusted: given up at once.
                                           FailureCase{"Untrusted", "/data.bin",
                                                       "certificate not trusted (SSL certificate problem: "
                                                       "self-signed certificate)",
                                                       true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A seed whose bytes fail a piece's hash is dropped at once, with its line,
// and the other seed fetches what it held.
TEST_F(SourcesTest, SeedFailingAHashIsDroppedAndAnotherFinishes) {
  testing::Nginx nginx;
  ASSERT_EQ(nginx.Failure(), "");
  layout({{"data.bin", 64 * kPieceLength}});
  std::string spoiled = bytes_;
  spoiled[5] ^= 1;  // piece 0
  nginx.Put("bad/data.bin", spoiled);
  nginx.Put("good/data.bin", bytes_);
  const std::string bad = nginx.Url("/bad/");
  ::testing::internal::CaptureStdout();
  start({bad, nginx.Url("/good/")});
  const bool done = complete();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << out;
  EXPECT_EQ(onDisk("data.bin"), bytes_);
  const std::string line = "❌ Web seed " + common::EscapeBytes(bad) + ": piece 0 failed verification; not used again\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find("❌ Web seed"), out.rfind("❌ Web seed")) << out;
  EXPECT_EQ(OnLoop([&] { return sources_->InUse(); }), 1u);
}

}  // namespace
}  // namespace webseed
