#include "internal/common/test_socket.hpp"
#include "internal/webseed/fetcher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/test_util.hpp"
#include "internal/webseed/ranges.hpp"
#include "internal/webseed/test_nginx.hpp"

namespace webseed {
namespace {

using common::testing::OnLoop;
using testing::Pattern;
using namespace std::chrono_literals;

// A request whose sink lays the range's bytes into `into`, in order.
FetchRequest into(std::string url, int64_t offset, std::span<uint8_t> into,
                  std::chrono::milliseconds deadline = 10s) {
  auto at = std::make_shared<size_t>(0);
  return {.Url = std::move(url),
          .Offset = offset,
          .Length = static_cast<int64_t>(into.size()),
          .Sink =
              [into, at](std::span<const uint8_t> data) {
                std::copy(data.begin(), data.end(), into.begin() + static_cast<std::ptrdiff_t>(*at));
                *at += data.size();
                return SinkAnswer::Took;
              },
          .Deadline = deadline};
}

// One loopback listener that answers every connection with the same bytes
// and then closes; with no reply it holds the connection open, unanswered.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    const auto listener = common::testing::BindLoopback(SOCK_STREAM, 8);
    EXPECT_GE(listener.fd, 0);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (reply_.empty()) {
        held_.push_back(c);
        continue;
      }
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> held_;  // the server thread's alone until it is joined
};

class FetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new testing::Nginx();
    nginx_->Put("data.bin", kSingle);
    nginx_->Put("set/a.bin", kFileA);
    nginx_->Put("set/sub dir/b c.bin", kFileB);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(nginx_->Failure().empty()) << nginx_->Failure();
    fetcher_ = OnLoop([] { return std::make_unique<Fetcher>(common::NetworkLoop()); });
  }
  void TearDown() override {
    OnLoop([&] { fetcher_.reset(); });
  }

  // Starts every request at once on the loop and waits for all reports.
  std::vector<FetchResult> fetchAll(std::vector<FetchRequest> requests) {
    std::vector<std::promise<FetchResult>> done(requests.size());
    OnLoop([&] {
      for (size_t i = 0; i < requests.size(); ++i) {
        fetcher_->Fetch(requests[i], [&done, i](FetchResult r) { done[i].set_value(std::move(r)); });
      }
    });
    std::vector<FetchResult> results;
    for (auto& d : done) results.push_back(d.get_future().get());
    EXPECT_EQ(OnLoop([&] { return fetcher_->Running(); }), 0u);
    return results;
  }

  static inline testing::Nginx* nginx_ = nullptr;
  static inline const std::string kSingle = Pattern(300'000, 1);
  static inline const std::string kFileA = Pattern(3'000, 2);
  static inline const std::string kFileB = Pattern(5'000, 3);
  std::unique_ptr<Fetcher> fetcher_;
};

std::string text(const std::vector<uint8_t>& v, size_t n) { return std::string(v.begin(), v.begin() + n); }


TEST_F(FetcherTest, ReportsEachWayARangeEnds) {
  const std::string range206 = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\n";
  CannedServer closesMidRange(range206 + "Content-Length: 100\r\n\r\n" + std::string(40, 'x'));
  CannedServer sendsTooMuch(range206 + "Content-Length: 150\r\n\r\n" + std::string(150, 'x'));
  CannedServer neverAnswers("");
  CannedServer shiftedRange("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-104/1000\r\n"
                            "Content-Length: 100\r\n\r\n" + std::string(100, 'x'));
  CannedServer toFile("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
  CannedServer toFtp("HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n");
  // A port bound and never listened on refuses.
  const auto bound = common::testing::BindLoopback(SOCK_STREAM);
  ASSERT_GE(bound.fd, 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(bound.port) + "/x";

  struct Case {
    std::string name, url;
    int64_t offset, length;
    FetchOutcome want;
    long status;
    std::chrono::milliseconds deadline = 10s;
  };
  const int64_t whole = static_cast<int64_t>(kSingle.size());
  std::vector<Case> cases = {
      {"a range of a file", nginx_->Url("/data.bin"), 70'000, 100'000, FetchOutcome::Done, 206},
      {"its last byte", nginx_->Url("/data.bin"), whole - 1, 1, FetchOutcome::Done, 206},
      {"a redirect is followed", nginx_->Url("/moved/data.bin"), 5, 1000, FetchOutcome::Done, 206},
      {"a 200 of the whole file is the whole file asked", nginx_->Url("/norange/data.bin"), 0, whole,
       FetchOutcome::Done, 200},
      {"404", nginx_->Url("/gone/data.bin"), 0, 10, FetchOutcome::NotFound, 404},
      {"503", nginx_->Url("/busy/data.bin"), 0, 10, FetchOutcome::Unavailable, 503},
      {"Range ignored", nginx_->Url("/norange/data.bin"), 10, 10, FetchOutcome::RangeIgnored, 200},
      {"a 200 shorter than the range asked", nginx_->Url("/norange/data.bin"), 0, whole + 5,
       FetchOutcome::RangeIgnored, 200},
      {"a range past the end", nginx_->Url("/data.bin"), whole, 10, FetchOutcome::HttpStatus, 416},
      {"redirects without end", nginx_->Url("/loop/"), 0, 10, FetchOutcome::TooManyRedirects, 302},
      {"closed mid-range", closesMidRange.Url(), 0, 100, FetchOutcome::ShortBody, 206},
      {"more than the range", sendsTooMuch.Url(), 0, 100, FetchOutcome::LongBody, 206},
      {"another range than asked", shiftedRange.Url(), 0, 100, FetchOutcome::OtherRange, 206},
      {"connection refused", refused, 0, 10, FetchOutcome::Refused, 0},
      {"a redirect to a file", toFile.Url(), 0, 10, FetchOutcome::BadRedirect, 302},
      {"a redirect to ftp", toFtp.Url(), 0, 10, FetchOutcome::BadRedirect, 301},
      {"a deadline", neverAnswers.Url(), 0, 10, FetchOutcome::TimedOut, 0, 300ms},
  };
  if (!nginx_->TlsUrl("").empty()) {
    cases.push_back({"a certificate nobody signed", nginx_->TlsUrl("/data.bin"), 0, 10, FetchOutcome::Untrusted, 0});
  }
  // All at once: one multi handle carries them side by side.
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<FetchRequest> requests;
  for (const auto& c : cases) buffers.emplace_back(static_cast<size_t>(c.length));
  for (size_t i = 0; i < cases.size(); ++i) requests.push_back(into(cases[i].url, cases[i].offset, buffers[i], cases[i].deadline));
  const auto results = fetchAll(requests);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const FetchResult& r = results[i];
    SCOPED_TRACE(c.name + ": " + std::string(Describe(r.Outcome)) + " " + r.Detail);
    EXPECT_EQ(r.Outcome, c.want);
    EXPECT_EQ(r.Status, c.status);
    if (c.want == FetchOutcome::Done) {
      EXPECT_EQ(r.Received, c.length);
      EXPECT_EQ(text(buffers[i], buffers[i].size()), kSingle.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)));
    }
    if (c.want == FetchOutcome::ShortBody) {
      EXPECT_EQ(r.Received, 40);
    }
    EXPECT_EQ(r.RetryAfter, c.want == FetchOutcome::Unavailable ? std::optional(2s) : std::nullopt);
  }
  ::close(bound.fd);
}

TEST_F(FetcherTest, PiecesOfAMultiFileTorrentByteExact) {
  // set/a.bin (3000) then set/sub dir/b c.bin (5000), in pieces of 1024:
  // piece 2 crosses from the first file into the second.
  const std::vector<file::FileInfo> layout = {{"set/a.bin", 3000, 0}, {"set/sub dir/b c.bin", 5000, 3000}};
  const std::string stream = kFileA + kFileB;
  struct Case {
    int64_t first, last;
    size_t requests;
  };
  for (const Case& c : std::vector<Case>{{2, 2, 2}, {0, 7, 2}, {4, 7, 1}}) {
    SCOPED_TRACE(::testing::Message() << "pieces " << c.first << ".." << c.last);
    auto ranges = RangesForPieces(nginx_->Url("/"), layout, 1024, c.first, c.last);
    ASSERT_TRUE(ranges) << ranges.error().Message();
    ASSERT_EQ(ranges->size(), c.requests);
    const int64_t start = c.first * 1024;
    const int64_t end = std::min<int64_t>((c.last + 1) * 1024, static_cast<int64_t>(stream.size()));
    std::vector<uint8_t> span(static_cast<size_t>(end - start));
    std::vector<FetchRequest> requests;
    for (const auto& r : *ranges) {
      requests.push_back(into(r.Url, r.FileOffset,
                              std::span(span).subspan(static_cast<size_t>(r.SpanOffset), static_cast<size_t>(r.Length))));
    }
    for (const auto& r : fetchAll(requests)) EXPECT_EQ(r.Outcome, FetchOutcome::Done) << r.Detail;
    EXPECT_EQ(text(span, span.size()), stream.substr(static_cast<size_t>(start), span.size()));
  }
}

// A sink that pauses gets nothing more until Resume, and then the range
// whole; one that refuses ends its fetch, Cancelled.
TEST_F(FetcherTest, ASinkPausesOrRefuses) {
  std::vector<uint8_t> got;
  bool pauseNext = true;
  int refusedCalls = 0;
  std::promise<FetchResult> paused, refused;
  Fetcher::Id id = 0;
  const int64_t length = static_cast<int64_t>(kSingle.size());
  OnLoop([&] {
    id = fetcher_->Fetch({.Url = nginx_->Url("/data.bin"),
                          .Offset = 0,
                          .Length = length,
                          .Sink =
                              [&](std::span<const uint8_t> data) {
                                if (std::exchange(pauseNext, false)) return SinkAnswer::Pause;
                                got.insert(got.end(), data.begin(), data.end());
                                return SinkAnswer::Took;
                              }},
                         [&](FetchResult r) { paused.set_value(r); });
    fetcher_->Fetch({.Url = nginx_->Url("/data.bin"),
                     .Offset = 0,
                     .Length = length,
                     .Sink =
                         [&](std::span<const uint8_t>) {
                           ++refusedCalls;
                           return SinkAnswer::Refuse;
                         }},
                    [&](FetchResult r) { refused.set_value(r); });
  });
  const FetchResult r = refused.get_future().get();
  EXPECT_EQ(r.Outcome, FetchOutcome::Cancelled);
  EXPECT_EQ(r.Received, 0);
  EXPECT_EQ(OnLoop([&] { return refusedCalls; }), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(OnLoop([&] { return !pauseNext && got.empty() && fetcher_->Running() == 1; }));
  OnLoop([&] { fetcher_->Resume(id); });
  const FetchResult p = paused.get_future().get();
  EXPECT_EQ(p.Outcome, FetchOutcome::Done) << p.Detail;
  EXPECT_EQ(p.Received, length);
  EXPECT_EQ(OnLoop([&] { return text(got, got.size()); }), kSingle);
}

TEST_F(FetcherTest, CancelStopsAFetchAndDestroyingDropsTheRest) {
  CannedServer neverAnswers("");
  CannedServer toFile("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
  CannedServer toFtp("HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n");
  std::vector<uint8_t> a(10), b(10);
  std::promise<FetchResult> cancelled;
  std::atomic<bool> dropped{true};
  OnLoop([&] {
    const Fetcher::Id id = fetcher_->Fetch(into(neverAnswers.Url(), 0, a), [&](FetchResult r) { cancelled.set_value(r); });
    fetcher_->Fetch(into(neverAnswers.Url(), 0, b), [&](FetchResult) { dropped = false; });
    EXPECT_TRUE(fetcher_->Cancel(id));
    EXPECT_FALSE(fetcher_->Cancel(id));
    EXPECT_EQ(fetcher_->Running(), 1u);
  });
  EXPECT_EQ(cancelled.get_future().get().Outcome, FetchOutcome::Cancelled);
  OnLoop([&] { fetcher_.reset(); });
  // Any report still queued would have run by now: a call on the loop
  // returns after what ran before it.
  OnLoop([] {});
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace webseed
