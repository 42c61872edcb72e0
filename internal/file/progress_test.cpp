/*
 * Tests the progress tracker against a clock that moves only when a test advances it, so speeds
 * and remaining times come out exact. Each test builds a Fixture from file lengths, reports bytes,
 * moves the clock and then compares the queries or the summary line with fixed values.
 */
#include "internal/file/progress.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace file {
namespace {

using namespace std::chrono_literals;

// A tracker whose clock the test moves.
struct Fixture {
  explicit Fixture(const std::vector<int64_t>& lengths) {
    std::vector<FileInfo> files;
    int64_t offset = 0;
    for (int64_t l : lengths) {
      files.push_back({"f" + std::to_string(files.size()), l, offset});
      offset += l;
    }
    // The clock captures this, so the fixture must stay at its address while the tracker is in
    // use.
    progress = std::make_unique<Progress>(files, [this] { return now; });
  }
  Progress::Clock::time_point now{};
  std::unique_ptr<Progress> progress;
};

TEST(ProgressTest, Summary) {
  struct Case {
    const char* name;
    std::vector<int64_t> lengths;
    std::vector<std::pair<int64_t, int64_t>> reports;  // file index, bytes
    std::chrono::duration<double> elapsed;
    std::string want;
  };
  // For "one file done", 300 bytes in 10 s is 30 B/s, or 0.03 KB/s, and the remaining 700 bytes
  // take 23.3 s, cut to 23s. In "same range twice", 1400 of 1000 bytes gives 140%, yet only file 1
  // is complete, and the negative remainder gives an ETA of 0s.
  const Case cases[] = {
      {"fresh", {300, 700}, {}, 0s, "Progress: 0.0% (0/2 files) | Speed: 0.00 KB/s | ETA: 0s"},
      {"nothing written yet, time passed", {300, 700}, {}, 10s,
       "Progress: 0.0% (0/2 files) | Speed: 0.00 KB/s | ETA: 0s"},
      {"one file done", {300, 700}, {{0, 300}}, 10s,
       "Progress: 30.0% (1/2 files) | Speed: 0.03 KB/s | ETA: 23s"},
      {"minutes", {900, 900}, {{0, 900}}, 90s,
       "Progress: 50.0% (1/2 files) | Speed: 0.01 KB/s | ETA: 1m30s"},
      {"hours, fraction cut", {1000, 1000}, {{0, 1000}}, 5400.9s,
       "Progress: 50.0% (1/2 files) | Speed: 0.00 KB/s | ETA: 1h30m0s"},
      {"all written", {300, 700}, {{0, 300}, {1, 700}}, 1s,
       "Progress: 100.0% (2/2 files) | Speed: 0.98 KB/s | ETA: 0s"},
      {"same range twice exceeds the total", {300, 700}, {{1, 700}, {1, 700}}, 1s,
       "Progress: 140.0% (1/2 files) | Speed: 1.37 KB/s | ETA: 0s"},
      {"index past the end is ignored", {300, 700}, {{2, 300}, {-1, 300}}, 1s,
       "Progress: 0.0% (0/2 files) | Speed: 0.00 KB/s | ETA: 0s"},
      {"empty files never show 100%", {0, 0}, {}, 1s,
       "Progress: 0.0% (0/2 files) | Speed: 0.00 KB/s | ETA: 0s"},
      {"empty file completes on a zero report", {0, 10}, {{0, 0}}, 1s,
       "Progress: 0.0% (1/2 files) | Speed: 0.00 KB/s | ETA: 0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.lengths);
    for (auto [index, bytes] : c.reports) f.progress->AddWrittenBytes(index, bytes);
    // The cast is needed because fractional seconds do not convert implicitly to the clock's
    // integer ticks.
    f.now += std::chrono::duration_cast<Progress::Clock::duration>(c.elapsed);
    EXPECT_EQ(f.progress->GetProgressSummary(), c.want);
  }
}

TEST(ProgressTest, Queries) {
  Fixture f({300, 700});
  f.progress->AddWrittenBytes(0, 300);
  // There is no file 5: the totals below must still show only the first 300 bytes.
  f.progress->AddWrittenBytes(5, 300);
  f.now += 10s;
  EXPECT_DOUBLE_EQ(f.progress->GetOverallProgress(), 0.3);
  EXPECT_DOUBLE_EQ(f.progress->GetOverallProgressPercent(), 30);
  EXPECT_EQ(f.progress->GetWrittenBytes(), 300);
  EXPECT_EQ(f.progress->GetTotalBytes(), 1000);
  EXPECT_DOUBLE_EQ(f.progress->GetDownloadSpeed(), 30);
  EXPECT_EQ(f.progress->GetETA(), 23s);
  EXPECT_EQ(f.progress->GetCompletedFiles(), 1);
  EXPECT_TRUE(f.progress->IsFileComplete(0));
  EXPECT_FALSE(f.progress->IsFileComplete(1));
  EXPECT_FALSE(f.progress->IsComplete());
}

// Bytes found on disk complete their file and count in the fraction, but
// the speed and the ETA follow only what this run wrote.
TEST(ProgressTest, PresentBytesAreNotInTheSpeed) {
  // Written is 700 + 100 = 800 of 1000, but the speed is 100 / 10 s = 10 B/s, so the last 200
  // bytes take 20 s. Counting the present bytes as transferred would give 80 B/s and an ETA of 2
  // s.
  Fixture f({300, 700});
  f.progress->AddPresentBytes(1, 700);
  f.progress->AddWrittenBytes(0, 100);
  f.now += 10s;
  EXPECT_EQ(f.progress->GetProgressSummary(), "Progress: 80.0% (1/2 files) | Speed: 0.01 KB/s | ETA: 20s");
  EXPECT_TRUE(f.progress->IsFileComplete(1));
  EXPECT_EQ(f.progress->GetWrittenBytes(), 800);
  EXPECT_DOUBLE_EQ(f.progress->GetDownloadSpeed(), 10);
}

// A vanishing speed must not overflow the nanosecond count.
TEST(ProgressTest, EtaIsCappedAtTheLargestDuration) {
  Fixture f({std::numeric_limits<int64_t>::max() / 2});
  f.progress->AddWrittenBytes(0, 1);
  // One byte in 1000 s is 0.001 B/s; about 4.6e18 remaining bytes would then need some 4.6e21 s,
  // far beyond the cap of about 9.2e9 s.
  f.now += 1000s;
  const auto eta = f.progress->GetETA();
  EXPECT_GT(eta, 0s);
  EXPECT_EQ(eta, std::chrono::seconds(std::numeric_limits<int64_t>::max() / 1'000'000'000));
  // The cap must also be a whole number of seconds, not simply the largest nanosecond count.
  EXPECT_EQ(eta.count() % 1'000'000'000, 0);
}

}  // namespace
}  // namespace file
