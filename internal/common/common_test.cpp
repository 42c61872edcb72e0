#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/common/channel.hpp"
#include "internal/common/console.hpp"
#include "internal/common/error.hpp"
#include "internal/common/result.hpp"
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

TEST(Console, DatedLineShape) {
  const std::string line = common::DatedLine("msg");
  ASSERT_EQ(line.size(), 23u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(19), " msg");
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
