// Continuing from the files an earlier run left: the check of every piece on
// disk, and the manager adopting its result.

#include "internal/pieces/checker.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "internal/file/test_util.hpp"
#include "internal/pieces/manager.hpp"

namespace pieces {
namespace {

namespace fs = std::filesystem;
using file::testing::ReadFile;
using file::testing::TempDir;
using file::testing::WriteFile;

// Three files: piece 1 spans d/a and d/b, piece 3 spans d/b and c, and the
// last piece (4) is short.
constexpr int64_t kPieceLength = 64;
constexpr int64_t kTotal = 310;
const std::vector<file::FileInfo> kFiles = {{"d/a", 100, 0}, {"d/b", 150, 100}, {"c", 60, 250}};

// Small reads that cross piece and file boundaries, on more tasks than cores.
CheckOptions SmallReads() {
  CheckOptions o;
  o.Tasks = 3;
  o.ReadSize = 24;
  return o;
}

// The torrent's files written whole to a temp dir, as a finished run leaves them.
struct OnDisk {
  OnDisk() {
    content.resize(kTotal);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + i / 7 + 1);
    for (int64_t off = 0; off < kTotal; off += kPieceLength) {
      common::Bytes20 d;
      EVP_Digest(content.data() + off, static_cast<size_t>(std::min(kPieceLength, kTotal - off)), d.data(),
                 nullptr, EVP_sha1(), nullptr);
      hashes.push_back(d);
    }
    fs::create_directories(dir / "d");
    for (const auto& f : kFiles) WriteFile(dir / f.Path, Expected(f));
  }
  std::string Expected(const file::FileInfo& f) const {
    return std::string(content.begin() + f.Offset, content.begin() + f.Offset + f.Length);
  }
  std::unique_ptr<Manager> NewManager(file::FileOps ops = file::SystemFileOps()) const {
    return pieces::NewManager(hashes, kPieceLength, kTotal, kFiles, dir.path(), std::move(ops));
  }
  std::span<const uint8_t> Piece(int64_t i) const {
    return std::span(content).subspan(static_cast<size_t>(i * kPieceLength),
                                      static_cast<size_t>(std::min(kPieceLength, kTotal - i * kPieceLength)));
  }

  TempDir dir;
  std::vector<uint8_t> content;
  std::vector<common::Bytes20> hashes;
};

std::set<int64_t> Keys(const std::unordered_map<int64_t, bool>& m) {
  std::set<int64_t> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// Whatever an earlier run left, every file ends at its length and exactly
// the pieces whose bytes are intact are found.
TEST(CheckerTest, FindsWhatIsIntact) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> damage;
    std::set<int64_t> want;
  };
  const Case cases[] = {
      {"every piece present", [](const std::string&) {}, {0, 1, 2, 3, 4}},
      {"one byte flipped",
       [](const std::string& dir) {
         std::string b = ReadFile(dir + "/d/b");
         b[30] ^= 0x01;  // byte 130 of the torrent: piece 2
         WriteFile(dir + "/d/b", b);
       },
       {0, 1, 3, 4}},
      {"file truncated", [](const std::string& dir) { fs::resize_file(dir + "/d/b", 50); }, {0, 1, 4}},
      {"file longer than its length",
       [](const std::string& dir) { WriteFile(dir + "/c", ReadFile(dir + "/c") + "trailing!!"); },
       {0, 1, 2, 3, 4}},
      {"file missing", [](const std::string& dir) { fs::remove(dir + "/d/a"); }, {2, 3, 4}},
      {"empty output directory",
       [](const std::string& dir) {
         fs::remove_all(dir + "/d");
         fs::remove(dir + "/c");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnDisk disk;
    c.damage(disk.dir.path());
    // An old time stamp shows whether a file was written to.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto& f : kFiles) {
      if (fs::exists(disk.dir / f.Path)) fs::last_write_time(disk.dir / f.Path, old);
    }
    auto m = disk.NewManager();
    ::testing::internal::CaptureStdout();
    auto found = m->InitializeFromDisk(SmallReads());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(Keys(m->GetCompletedPieces()), c.want);
    for (const auto& f : kFiles) {
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(disk.dir / f.Path)), f.Length) << f.Path;
    }
    if (c.want.size() == 5) {
      for (const auto& f : kFiles) {
        EXPECT_EQ(ReadFile(disk.dir / f.Path), disk.Expected(f)) << f.Path;
        // A file of the right length is not touched (a cut one is, by the cut).
        if (f.Path != "c") {
          EXPECT_EQ(fs::last_write_time(disk.dir / f.Path), old) << f.Path;
        }
      }
    }
  }
}

// Adopted pieces count as complete everywhere but in the speed, are never
// offered again, and the rest completes through the usual path.
TEST(CheckerTest, ManagerAdoptsThePiecesFoundAndCompletesTheRest) {
  OnDisk disk;
  std::string b = ReadFile(disk.dir / "d/b");
  b[30] ^= 0x01;  // piece 2
  WriteFile(disk.dir / "d/b", b);
  fs::remove(disk.dir / "c");  // pieces 3 and 4
  auto m = disk.NewManager();
  ::testing::internal::CaptureStdout();
  auto found = m->InitializeFromDisk(SmallReads());
  // Start calls Initialize all the same: it must not discard what was found.
  ASSERT_TRUE(m->Initialize());
  const std::string init = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, 2);
  EXPECT_EQ(init, "Initialized file structure in " + disk.dir.path() + "\n");
  EXPECT_EQ(ReadFile(disk.dir / "d/a"), disk.Expected(kFiles[0]));

  EXPECT_EQ(m->GetDownloaded(), 2);
  EXPECT_DOUBLE_EQ(m->GetProgress(), 40);
  EXPECT_FALSE(m->IsComplete());
  EXPECT_EQ(m->GetDownloadSpeed(), 0);
  EXPECT_EQ(m->GetBytesLeft(), kTotal - 2 * kPieceLength);
  EXPECT_EQ(m->GetPieceState(0), PieceState::Complete);
  EXPECT_TRUE(m->GetMissingBlocks(1).empty());
  EXPECT_EQ(m->GetAvailablePieces({0xF8}), (std::vector<int64_t>{2, 3, 4}));
  std::vector<uint64_t> words;
  m->GetAvailableSet({0xF8}, words);
  EXPECT_EQ(words, (std::vector<uint64_t>{0x1C}));
  EXPECT_TRUE(m->HasAvailablePieces());
  EXPECT_FALSE(m->LacksAnyOf({0xC0}));
  EXPECT_TRUE(m->LacksAnyOf({0x20}));
  file::Progress* files = m->GetFileProgress();
  EXPECT_EQ(files->GetWrittenBytes(), 2 * kPieceLength);
  EXPECT_EQ(files->GetCompletedFiles(), 1);  // d/a, whole in pieces 0 and 1
  EXPECT_EQ(files->GetDownloadSpeed(), 0);

  // A block of a piece found on disk is ignored, as for any complete piece.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m->HandlePieceMessage(0, 0, disk.Piece(0)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(m->GetDownloaded(), 2);

  ::testing::internal::CaptureStdout();
  for (int64_t i : {2, 3}) ASSERT_TRUE(m->HandlePieceMessage(i, 0, disk.Piece(i)));
  EXPECT_EQ(files->GetCompletedFiles(), 2);  // c still lacks piece 4
  ASSERT_TRUE(m->HandlePieceMessage(4, 0, disk.Piece(4)));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Total Written: 310/310\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Piece 4 completed! Progress: 5/5 (100.0%)\n"), std::string::npos) << log;
  EXPECT_TRUE(m->IsComplete());
  EXPECT_EQ(m->GetBytesLeft(), 0);
  EXPECT_TRUE(files->IsComplete());
  EXPECT_EQ(files->GetWrittenBytes(), kTotal);
  EXPECT_GT(m->GetDownloadSpeed(), 0);
  ASSERT_TRUE(m->Close());
  for (const auto& f : kFiles) EXPECT_EQ(ReadFile(disk.dir / f.Path), disk.Expected(f)) << f.Path;
}

// With a choice of pieces (those of d/b) only they are read, found and counted:
// a damaged piece outside them is neither checked nor fetched.
TEST(CheckerTest, OnlyTheWantedPiecesAreChecked) {
  OnDisk disk;
  for (const auto& [path, at] : {std::pair{"d/a", 10}, {"d/b", 30}}) {  // pieces 0 and 2
    std::string f = ReadFile(disk.dir / path);
    f[at] ^= 0x01;
    WriteFile(disk.dir / path, f);
  }
  auto m = disk.NewManager();
  m->SetWantedPieces({false, true, true, true, false});
  CheckProgress last;
  auto found = m->InitializeFromDisk(SmallReads(), [&](const CheckProgress& p) { last = p; });
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, 2);
  EXPECT_EQ(last.Total, 3);
  EXPECT_EQ(last.Checked, 3);
  EXPECT_EQ(last.Good, 2);
  EXPECT_EQ(Keys(m->GetCompletedPieces()), (std::set<int64_t>{1, 3}));
  EXPECT_EQ(m->GetAvailablePieces({0xF8}), (std::vector<int64_t>{2}));
  EXPECT_EQ(m->GetBytesLeft(), kPieceLength);
  EXPECT_FALSE(m->IsComplete());

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m->HandlePieceMessage(2, 0, disk.Piece(2)));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Piece 2 completed! Progress: 3/3 (100.0%)\n"), std::string::npos) << log;
  EXPECT_TRUE(m->IsComplete());
  ASSERT_TRUE(m->Close());
}

// A choice that does not match the pieces is refused, not read past.
TEST(CheckerTest, AChoiceOfAnotherLengthIsAnError) {
  OnDisk disk;
  auto m = disk.NewManager();
  ASSERT_TRUE(m->Initialize());
  CheckOptions o = SmallReads();
  o.Only = {true, false};
  auto found = CheckPieces(m->GetWriter(), disk.hashes, kPieceLength, kTotal, o);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), "2 flags for 5 pieces");
}

// A piece that cannot be read is missing; a file that cannot be opened ends
// the check, naming the file.
TEST(CheckerTest, ReadFailures) {
  struct Case {
    const char* name;
    std::function<file::FileOps(int& bFd)> ops;
    std::set<int64_t> want;
    std::string wantError;  // after "failed to check the files on disk: "; "" = none
  };
  const Case cases[] = {
      {"unreadable bytes in one piece",
       [](int& bFd) {
         file::FileOps ops = file::SystemFileOps();
         ops.Open = [&bFd, sys = ops.Open](int dir, const std::string& rel, int flags) {
           const int fd = sys(dir, rel, flags);
           if (rel == "d/b" && (flags & O_DIRECT) == 0) bFd = fd;
           return fd;
         };
         ops.Pread = [&bFd, sys = ops.Pread](int fd, void* buf, size_t n, off_t off) -> ssize_t {
           // Byte 30 of d/b, in piece 2 only.
           if (fd == bFd && off <= 30 && off + static_cast<off_t>(n) > 30) return -EIO;
           return sys(fd, buf, n, off);
         };
         return ops;
       },
       {0, 1, 3, 4},
       ""},
      {"file that cannot be opened",
       [](int&) {
         file::FileOps ops = file::SystemFileOps();
         ops.Open = [sys = ops.Open](int dir, const std::string& rel, int flags) {
           return rel == "c" ? -EACCES : sys(dir, rel, flags);
         };
         return ops;
       },
       {},
       "failed to open file {dir}/c: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnDisk disk;
    int bFd = -1;
    auto m = disk.NewManager(c.ops(bFd));
    ::testing::internal::CaptureStdout();
    auto found = m->InitializeFromDisk(SmallReads());
    ::testing::internal::GetCapturedStdout();
    if (!c.wantError.empty()) {
      ASSERT_FALSE(found);
      std::string want = "failed to check the files on disk: " + c.wantError;
      want.replace(want.find("{dir}"), 5, disk.dir.path());
      EXPECT_EQ(found.error().Message(), want);
      EXPECT_EQ(m->GetDownloaded(), 0);
      continue;
    }
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(Keys(m->GetCompletedPieces()), c.want);
  }
}

// Progress comes on the caller's thread, never goes backwards and ends at
// the totals; a stop abandons the check and nothing is adopted.
TEST(CheckerTest, ProgressAndStop) {
  OnDisk disk;
  auto m = disk.NewManager();
  CheckOptions options = SmallReads();
  options.ProgressInterval = std::chrono::milliseconds(1);
  std::vector<CheckProgress> seen;
  const auto caller = std::this_thread::get_id();
  ::testing::internal::CaptureStdout();
  auto found = m->InitializeFromDisk(options, [&](const CheckProgress& p) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.push_back(p);
  });
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(found);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].Checked, seen[i - 1].Checked);
    EXPECT_GE(seen[i].BytesRead, seen[i - 1].BytesRead);
  }
  EXPECT_EQ(seen.back().Total, 5);
  EXPECT_EQ(seen.back().Checked, 5);
  EXPECT_EQ(seen.back().Good, 5);
  EXPECT_EQ(seen.back().BytesRead, kTotal);

  std::stop_source stop;
  stop.request_stop();
  options.Stop = stop.get_token();
  m.reset();  // the directory takes one manager at a time
  auto stopped = disk.NewManager();
  ::testing::internal::CaptureStdout();
  auto none = stopped->InitializeFromDisk(options);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to check the files on disk: stopped");
  EXPECT_EQ(stopped->GetDownloaded(), 0);
}

}  // namespace
}  // namespace pieces
