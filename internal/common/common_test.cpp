#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/channel.hpp"
#include "internal/common/console.hpp"
#include "internal/common/error.hpp"
#include "internal/common/event_loop.hpp"
#include "internal/common/loop_clock_testing.hpp"
#include "internal/common/output_queue.hpp"
#include "internal/common/result.hpp"
#include "internal/common/status_line.hpp"
#include "internal/common/stop.hpp"

using namespace std::chrono_literals;
using common::Channel;
using common::OfferStatus;
using common::RecvStatus;

TEST(Console, FormatBytes) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"}, {-5, "-5 B"},
      {INT64_MAX, "8.0 EB"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(common::FormatBytes(in), want) << in;
}

TEST(Console, FormatDuration) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0s"},       {10s, "10s"},         {45s, "45s"},      {90s, "1m30s"},
      {120s, "2m0s"},   {3605s, "1h0m5s"},    {5400s, "1h30m0s"}, {108000s, "30h0m0s"},
      {std::chrono::milliseconds(5400900), "1h30m0s"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(common::FormatDuration(in), want);
}

TEST(Console, HexAndEscape) {
  const uint8_t id[] = {0x2d, 0x51, 0x57, 0x30, 0x00, 0xff};
  EXPECT_EQ(common::HexString(id), "2d51573000ff");
  EXPECT_EQ(common::EscapeBytes(std::string_view("ab\x1b[2J\n", 7)), "ab\\x1b[2J\\x0a");
}

TEST(Console, EscapeBytesKeepsPrintableTextOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"name-1.0 (final) ~", "name-1.0 (final) ~"},
      {std::string_view("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7f"},
      // A backslash is escaped too, so every \x in the output is an escape.
      {"a\\x41", "a\\x5cx41"},
      // Printable UTF-8 passes: Latin, CJK, a 4-byte emoji, U+00A0 (first above C1), U+FFFD.
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"\xc2\xa0\xef\xbf\xbd", "\xc2\xa0\xef\xbf\xbd"},
      // C1 controls: U+009B is a one-character CSI on some terminals, raw or encoded.
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},
      {"\xc2\x80\xc2\x85", "\\xc2\\x80\\xc2\\x85"},
      {"\x9b" "2J", "\\x9b2J"},
      // Line separators and bidirectional overrides would rearrange the line.
      {"a\xe2\x80\xa8" "b\xe2\x80\xae" "c\xe2\x81\xa6", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xaec\\xe2\\x81\\xa6"},
      // Overlong forms of "/" and NUL, a surrogate, beyond U+10FFFF.
      {"\xc0\xaf\xc0\x80", "\\xc0\\xaf\\xc0\\x80"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80\xf5\xff", "\\xf4\\x90\\x80\\x80\\xf5\\xff"},
      // Truncated sequences and stray continuation bytes; what follows them is read afresh.
      {"\xe6\x97", "\\xe6\\x97"},
      {"\xe6\x97" "a\xc3\xa9", "\\xe6\\x97a\xc3\xa9"},
      {"\xf0\x9f\x98\x1b", "\\xf0\\x9f\\x98\\x1b"},
      {"\x80\xbf", "\\x80\\xbf"},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(common::EscapeBytes(in), want)
        << common::HexString({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
  }
}

TEST(Console, CutMiddleKeepsBothEndsWhole) {
  const std::string longAscii = std::string(30, 'a') + std::string(40, 'b') + std::string(30, 'c');
  const std::string emoji = "\xf0\x9f\x98\x80";
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short enough", 12, "short enough"},
      {longAscii, 20, std::string(10, 'a') + " [80 bytes cut] " + std::string(10, 'c')},
      // Neither end splits a UTF-8 character (10 bytes from either end fall
      // inside one here): the character goes with the cut.
      {"aaaaaaaa" + emoji + std::string(30, 'x') + emoji + "zzzzzzz", 20, "aaaaaaaa [38 bytes cut] zzzzzzz"},
      // Nor an escape of EscapeBytes.
      {"aaaaaaaa\\x1b" + std::string(30, 'x') + "\\x1bzzzzzzz", 20, "aaaaaaaa [38 bytes cut] zzzzzzz"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::CutMiddle(c.in, c.max), c.want) << c.in;
}

TEST(Console, DatedLineShape) {
  const std::string line = common::DatedLine("msg");
  ASSERT_EQ(line.size(), 23u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(19), " msg");
}

TEST(StatusLine, Format) {
  struct Case {
    const char* name;
    common::StatusFigures figures;
    const char* want;
  };
  const Case cases[] = {
      {"downloading", {45.31, 116, 256, 12.5 * 1024 * 1024, 75 * 1024 * 1024, 3, 5},
       "📊 45.3% (116/256 pieces) | 12.5 MB/s | 3 of 5 peers downloading | ETA 6s"},
      {"nothing arriving", {10, 1, 10, 0, 1000, 0, 2}, "📊 10.0% (1/10 pieces) | 0 B/s | 0 of 2 peers downloading | ETA --"},
      {"no peer connected", {10, 1, 10, 0, 1000, 0, 0}, "📊 10.0% (1/10 pieces) | 0 B/s | no peers | ETA --"},
      {"a trickle: no figure of years", {0, 0, 10, 0.5, int64_t{1} << 40, 1, 1},
       "📊 0.0% (0/10 pieces) | 0 B/s | 1 of 1 peers downloading | ETA --"},
      {"done", {100, 10, 10, 4096, 0, 1, 1}, "📊 100.0% (10/10 pieces) | 4.0 KB/s | 1 of 1 peers downloading | ETA 0s"},
      {"minutes left", {50, 5, 10, 1024, 90 * 1024, 1, 3},
       "📊 50.0% (5/10 pieces) | 1.0 KB/s | 1 of 3 peers downloading | ETA 1m30s"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::FormatStatusLine(c.figures), c.want) << c.name;
}

TEST(StatusLine, FitToWidth) {
  const std::string line = "📊 45.3% | ETA 6s";  // 17 columns: the symbol takes two
  const std::pair<std::size_t, std::string> cases[] = {
      {0, line}, {80, line}, {18, line}, {17, "📊 45.3% | ETA 6"}, {4, "📊 "}, {3, "📊"}, {2, ""}, {1, ""},
  };
  for (const auto& [columns, want] : cases) EXPECT_EQ(common::FitToWidth(line, columns), want) << columns;
}

// The rate covers the last span only: a count that stopped growing reads 0
// once a span has passed.
TEST(StatusLine, RecentRateForgetsWhatIsOlderThanItsSpan) {
  using Clock = common::RecentRate::Clock;
  const Clock::time_point t0{};
  common::RecentRate rate(5s);
  EXPECT_EQ(rate.PerSecond(), 0);
  rate.Add(t0, 0);
  EXPECT_EQ(rate.PerSecond(), 0);
  for (int s = 1; s <= 10; ++s) rate.Add(t0 + std::chrono::seconds(s), int64_t{1000} * s);  // 1000/s
  EXPECT_DOUBLE_EQ(rate.PerSecond(), 1000);
  for (int s = 11; s <= 13; ++s) rate.Add(t0 + std::chrono::seconds(s), 10000);  // stopped at 10 s
  EXPECT_DOUBLE_EQ(rate.PerSecond(), 2000.0 / 5);
  for (int s = 14; s <= 15; ++s) rate.Add(t0 + std::chrono::seconds(s), 10000);
  EXPECT_EQ(rate.PerSecond(), 0);
}

// Quiet drops Print and keeps Notice; a status line shown in place is
// erased before the next line, so no line is written over it.
TEST(Console, QuietKeepsNoticesAndErasesTheStatusLine) {
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(::fileno(capture), 1), 0);
  common::SetQuiet(true);
  common::Print("detail {}\n", 1);
  common::Notice("notice {}\n", 2);
  common::ShowStatusInPlace("status A");
  common::ShowStatusInPlace("status B");
  common::Notice("warning\n");
  common::SetQuiet(false);
  common::Print("detail {}\n", 3);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::rewind(capture);
  std::string got;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) got.append(buf, n);
  std::fclose(capture);
  EXPECT_EQ(got, "notice 2\nstatus A\r\x1b[Kstatus B\r\x1b[Kwarning\ndetail 3\n");
}

// Nobody reads the pipe: appending goes on until the queue is full, and
// only then waits; once read, everything comes out in order, and a drain
// returns when it is out.
TEST(OutputQueue, AStalledReaderHoldsUpNoWriterUntilFull) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  constexpr std::size_t kChunk = 16 << 10, kCapacity = 4 * kChunk;
  std::string sent;
  {
    common::OutputQueue q(fds[1], kCapacity);
    const auto chunk = [](int i) { return std::string(kChunk, static_cast<char>('a' + i)); };
    auto filled = std::async(std::launch::async, [&] {
      for (int i = 0; i < 4; ++i) q.Append(chunk(i));
    });
    ASSERT_EQ(filled.wait_for(10s), std::future_status::ready) << "appending waited on the reader";
    for (int i = 0; i < 4; ++i) sent += chunk(i);
    // The pipe holds a little of it; the queue the rest: the next waits.
    auto over = std::async(std::launch::async, [&] {
      q.Append(chunk(4));
      q.Append(chunk(5));
    });
    EXPECT_EQ(over.wait_for(200ms), std::future_status::timeout) << "a full queue took more";
    sent += chunk(4) + chunk(5);
    std::string got;
    auto reader = std::async(std::launch::async, [&] {
      char buf[8192];
      while (got.size() < sent.size()) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    });
    ASSERT_EQ(over.wait_for(10s), std::future_status::ready);
    q.Drain();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(got == sent) << got.size() << " bytes of " << sent.size();
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// At exit: a reader that stopped reading is given up after the stall
// bound, while one that reads slowly, pausing less than that, gets every
// byte however long it takes in all.
TEST(OutputQueue, ADrainGivesUpOnAStoppedReaderOnly) {
  constexpr std::size_t kText = 256 << 10;
  const std::string text(kText, 'x');
  struct Case {
    std::string name;
    std::chrono::milliseconds readEvery;  // zero: never read
    bool drained;
  };
  const Case cases[] = {{"nobody reads", 0ms, false}, {"a slow reader", 20ms, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string got;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char buf[4096];
      while (c.readEvery > 0ms && !stop && got.size() < kText) {
        std::this_thread::sleep_for(c.readEvery);
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    });
    {
      common::OutputQueue q(fds[1]);
      q.Append(text);
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(q.DrainUnlessStalled(300ms), c.drained);
      const auto took = std::chrono::steady_clock::now() - began;
      if (!c.drained) {
        EXPECT_LT(took, 5s);
      }
      stop = true;
      reader.join();
      if (c.drained) {
        EXPECT_EQ(got.size(), kText);
      }
      // The rest, so that the queue can end.
      char buf[4096];
      for (ssize_t n; got.size() < kText && (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(Error, WrapKeepsCauseTextDoesNot) {
  common::Error root("end of stream", common::ErrorKind::EndOfStream);
  auto wrapped = common::Error::Wrap("failed to read pstrlen", root);
  auto outer = common::Error::Wrap("handshake failed with peer 1.2.3.4:1", wrapped);
  EXPECT_EQ(outer.Message(), "handshake failed with peer 1.2.3.4:1: failed to read pstrlen: end of stream");
  EXPECT_TRUE(outer.Is(common::ErrorKind::EndOfStream));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), wrapped.Message());

  auto text = common::Error::Text("tracker request failed", root);
  EXPECT_EQ(text.Message(), "tracker request failed: end of stream");
  EXPECT_EQ(text.Cause(), nullptr);
  EXPECT_FALSE(text.Is(common::ErrorKind::EndOfStream));
}

TEST(Result, ValueAndError) {
  common::Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  common::Result<int> bad = common::Errorf("bad {}", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad 1");
  common::Status st = common::Ok();
  EXPECT_TRUE(st);
}

// Piece buffers: page-aligned, zero-filled even when a freed one is reused,
// and no more than the pool's bound is kept for reuse.
TEST(PageBufferPool, ReusesZeroFilledAlignedBuffersWithinItsBound) {
  constexpr std::size_t kSize = 3 * common::PageBufferPool::kPage + 10;  // padded to 4 pages
  const uint8_t* first;
  {
    auto b = common::BufferView::AllocatePageAligned(kSize);
    first = b.data();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % common::PageBufferPool::kPage, 0u);
    std::memset(b.mutableData(), 0xff, kSize);
  }
  auto again = common::BufferView::AllocatePageAligned(kSize);
  EXPECT_EQ(again.data(), first);
  EXPECT_TRUE(std::all_of(again.span().begin(), again.span().end(), [](uint8_t x) { return x == 0; }));

  // Freed all at once, far more than the bound: the pool keeps what fits.
  constexpr std::size_t kBig = std::size_t{1} << 20;
  auto& pool = common::PageBufferPool::Instance();
  {
    std::vector<common::BufferView> held;
    for (std::size_t i = 0; i < pool.kMaxBytes / kBig + 8; ++i) {
      held.push_back(common::BufferView::AllocatePageAligned(kBig));
    }
  }
  EXPECT_GT(pool.KeptBytes(), pool.kMaxBytes - kBig);
  EXPECT_LE(pool.KeptBytes(), pool.kMaxBytes);
}

TEST(Channel, TryOfferTellsTakenFullClosed) {
  Channel<int> ch(2);
  common::StopSignal stop;
  EXPECT_EQ(ch.TryOffer(1, stop.Token()), OfferStatus::Taken);
  EXPECT_EQ(ch.TryOffer(2, stop.Token()), OfferStatus::Taken);
  EXPECT_EQ(ch.TryOffer(3, stop.Token()), OfferStatus::Full);
  stop.Stop();
  EXPECT_EQ(ch.TryOffer(3, stop.Token()), OfferStatus::Closed);
  Channel<int> closed(2);
  closed.Close();
  EXPECT_EQ(closed.TryOffer(1), OfferStatus::Closed);
}

TEST(Channel, ClosedStillYieldsQueuedItems) {
  Channel<int> ch(3);
  ASSERT_EQ(ch.TryOffer(7), OfferStatus::Taken);
  ch.Close();
  ch.Close();
  int v = 0;
  EXPECT_EQ(ch.Receive(v, {}), RecvStatus::Item);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(ch.Receive(v, {}), RecvStatus::Closed);
}

TEST(Channel, StopWakesBlockedReceiverAndSender) {
  Channel<int> ch(1);
  common::StopSignal stop;
  std::atomic<int> recv{-1};
  std::thread t([&] {
    int v;
    recv = static_cast<int>(ch.Receive(v, stop.Token()));
  });
  std::this_thread::sleep_for(20ms);
  stop.Stop();
  t.join();
  EXPECT_EQ(recv.load(), static_cast<int>(RecvStatus::Stopped));

  common::StopSignal stop2;
  ASSERT_EQ(ch.TryOffer(1), OfferStatus::Taken);
  std::atomic<bool> sent{true};
  std::thread s([&] { sent = ch.Send(2, stop2.Token()); });
  std::this_thread::sleep_for(20ms);
  stop2.Stop();
  s.join();
  EXPECT_FALSE(sent.load());
}

TEST(Channel, ZeroCapacityIsAHandOver) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.TryOffer(1), OfferStatus::Full) << "no receiver waiting";
  std::atomic<bool> returned{false};
  std::thread s([&] {
    EXPECT_TRUE(ch.Send(42, {}));
    returned = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned.load()) << "send returned before the item was taken";
  int v = 0;
  EXPECT_EQ(ch.Receive(v, {}), RecvStatus::Item);
  s.join();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(returned.load());

  // A stop before anyone takes the item withdraws it.
  common::StopSignal stop;
  std::thread s2([&] { EXPECT_FALSE(ch.Send(5, stop.Token())); });
  std::this_thread::sleep_for(20ms);
  stop.Stop();
  s2.join();
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(Channel, ReceiveUntilTimesOut) {
  Channel<int> ch(1);
  int v;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.ReceiveUntil(v, {}, start + 30ms), RecvStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Waker, WakesOnPushAndStop) {
  auto waker = std::make_shared<common::Waker>();
  Channel<int> a(1), b(1);
  a.AddWaker(waker);
  b.AddWaker(waker);
  common::StopSignal stop;
  std::atomic<int> got{0};
  std::thread t([&] {
    const auto far = std::chrono::steady_clock::now() + 10s;
    while (!stop.IsStopped()) {
      const uint64_t seen = waker->Epoch();
      if (auto x = a.TryReceive()) got += *x;
      if (auto y = b.TryReceive()) got += *y;
      if (got >= 3) return;
      waker->WaitUntil(seen, stop.Token(), far);
    }
  });
  ASSERT_EQ(a.TryOffer(1), OfferStatus::Taken);
  ASSERT_EQ(b.TryOffer(2), OfferStatus::Taken);
  t.join();
  EXPECT_EQ(got.load(), 3);

  std::thread idle([&] { waker->WaitUntil(waker->Epoch(), stop.Token(), std::chrono::steady_clock::now() + 10s); });
  std::this_thread::sleep_for(10ms);
  stop.Stop();
  idle.join();
}

// A timer on the loop's clock fires once the clock is moved past it, not
// before and without waiting its time; the steady clock's view of a moment
// moves back by as much, so silences measured against it grow with a move.
TEST(LoopClock, TimersAndSteadyViewFollowAMove) {
  using common::LoopClock;
  const auto steadyBefore = std::chrono::steady_clock::now();
  const auto before = LoopClock::now();
  EXPECT_LE(LoopClock::ToSteady(before), std::chrono::steady_clock::now());
  EXPECT_EQ(LoopClock::FromSteady(LoopClock::ToSteady(before)), before);

  common::LoopTimer timer(common::NetworkLoop());
  std::promise<std::error_code> fired;
  asio::post(common::NetworkLoop(), [&] {
    timer.expires_at(before + 1h);
    timer.async_wait([&](const std::error_code& ec) { fired.set_value(ec); });
  });
  auto got = fired.get_future();
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout) << "fired an hour early";
  common::testing::AdvanceLoopClock(1h);
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(got.get());
  EXPECT_LT(std::chrono::steady_clock::now() - steadyBefore, 5s);
  EXPECT_GE(LoopClock::now() - before, 1h);
  EXPECT_LE(LoopClock::ToSteady(before), steadyBefore - 1h + 1s);
}

TEST(RedactedUrl, HidesCredentialsOnly) {
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"http://alice:s3cret@m.test:8080/files/", "http://alice:***@m.test:8080/files/"},
      {"https://tok3n@m.test/x", "https://***@m.test/x"},
      {"http://a:b:c@d@m.test/", "http://a:***@m.test/"},  // the host follows the last "@"
      {"http://a:@m.test", "http://a:***@m.test"},
      {"http://m.test/files/mail@example.org/x", "http://m.test/files/mail@example.org/x"},
      {"http://m.test/?to=a:b@c", "http://m.test/?to=a:b@c"},
      {"http://m.test/", "http://m.test/"},
      {"no scheme a:b@c", "no scheme a:b@c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(common::RedactedUrl(c.url), c.want);
  }
}
