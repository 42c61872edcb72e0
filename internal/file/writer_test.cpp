#include "internal/file/writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "internal/file/test_util.hpp"

namespace file {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::vector<FileInfo> Layout(const std::vector<std::pair<std::string, int64_t>>& specs) {
  std::vector<FileInfo> files;
  int64_t offset = 0;
  for (const auto& [path, length] : specs) {
    files.push_back({path, length, offset});
    offset += length;
  }
  return files;
}

std::unique_ptr<Writer> MakeWriter(const std::vector<FileInfo>& files, int64_t pieceLength,
                                   const std::string& outputDir) {
  int64_t total = 0;
  for (const FileInfo& f : files) total += f.Length;
  return NewWriter(NewMapper(files, pieceLength, total), outputDir);
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(JoinInsideDirTest, Paths) {
  struct Case {
    std::string dir, rel, want;  // want "" = refused
  };
  const Case cases[] = {
      {"downloads", "album", "downloads/album"},
      {"downloads", "album/dir/a.bin", "downloads/album/dir/a.bin"},
      {"./downloads/", "album//./x", "downloads/album/x"},
      {"downloads", "album/../x", "downloads/x"},
      {"downloads", "a\\..\\..\\x", "downloads/a\\..\\..\\x"},  // backslashes are plain bytes
      {".", "album", "album"},
      {"", "album", "album"},
      {"../up", "album", "../up/album"},
      {"downloads", "..", ""},
      {"downloads", "../x", ""},
      {"downloads", "dir/../../x", ""},
      {"downloads", "album/..", ""},
      {"downloads", ".", ""},
      {"downloads", "", ""},
      {"downloads", "/etc/passwd", ""},
      {"/tmp/out", "/tmp/out/x", ""},  // absolute even when it would land inside
      {"downloads", std::string("a\0/../../x", 10), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " + " + c.rel);
    auto got = JoinInsideDir(c.dir, c.rel);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find("outside the output directory"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(WriterTest, InitializeCreatesFilesAndDiscardsEarlierContent) {
  TempDir tmp;
  const std::string out = tmp / "downloads";
  auto w = MakeWriter(Layout({{"album/a", 5}, {"album/sub/b", 3}, {"album/empty", 0}}), 4, out);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Initialized file structure in " + out + "\n");
  EXPECT_EQ(ReadFile(out + "/album/a"), std::string(5, '\0'));
  EXPECT_EQ(ReadFile(out + "/album/sub/b"), std::string(3, '\0'));
  EXPECT_TRUE(fs::exists(out + "/album/empty"));

  WriteFile(out + "/album/a", "earlier content");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(out + "/album/a"), std::string(5, '\0'));
}

TEST(WriterTest, PieceSpanningTwoFiles) {
  TempDir tmp;
  auto w = MakeWriter(Layout({{"a", 3}, {"b", 5}}), 4, tmp.path());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ::testing::internal::GetCapturedStdout();

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->WritePiece(0, Bytes("ABCD")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Updated progress for file a: Added 3 bytes, Total Written: 3/8\n"
            "Piece 0, Writing to a, fileOffset=0, dataOffset=3, len=3\n"
            "Updated progress for file b: Added 1 bytes, Total Written: 4/8\n"
            "Piece 0, Writing to b, fileOffset=0, dataOffset=4, len=1\n"
            "Wrote piece 0 to 2 files\n");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->WritePiece(1, Bytes("EFGH")));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(tmp / "a"), "ABC");
  EXPECT_EQ(ReadFile(tmp / "b"), "DEFGH");
  EXPECT_EQ(w->GetProgress()->GetCompletedFiles(), 2);
  EXPECT_EQ(w->OpenFileCount(), 2u);
  EXPECT_TRUE(w->Close());
  EXPECT_EQ(w->OpenFileCount(), 0u);
}

TEST(WriterTest, RejectedPiecesWriteNothing) {
  TempDir tmp;
  auto w = MakeWriter(Layout({{"a", 10}}), 4, tmp.path());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ::testing::internal::GetCapturedStdout();
  struct Case {
    int64_t piece;
    std::string data, want;
  };
  const Case cases[] = {
      {0, "ABC", "piece validation failed: piece data length mismatch: expected 4, got 3"},
      {2, "ABCD", "piece validation failed: piece data length mismatch: expected 2, got 4"},
      {3, "AB", "piece validation failed: invalid piece index: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    auto st = w->WritePiece(c.piece, Bytes(c.data));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    ASSERT_NE(st.error().Cause(), nullptr);
  }
  EXPECT_EQ(ReadFile(tmp / "a"), std::string(10, '\0'));
  EXPECT_EQ(w->GetProgress()->GetWrittenBytes(), 0);
}

TEST(WriterTest, WritingTwiceCountsTwice) {
  TempDir tmp;
  auto w = MakeWriter(Layout({{"a", 4}}), 4, tmp.path());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ASSERT_TRUE(w->WritePiece(0, Bytes("ABCD")));
  ASSERT_TRUE(w->WritePiece(0, Bytes("ABCD")));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(tmp / "a"), "ABCD");
  EXPECT_EQ(w->GetProgress()->GetWrittenBytes(), 8);
}

TEST(WriterTest, HandleCacheStaysBounded) {
  TempDir tmp;
  std::vector<std::pair<std::string, int64_t>> specs;
  for (int i = 0; i < 150; ++i) specs.emplace_back("t/f" + std::to_string(i), 2);
  auto w = MakeWriter(Layout(specs), 2, tmp.path());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  size_t maxOpen = 0;
  for (int i = 0; i < 150; ++i) {
    const std::string data = {static_cast<char>('a' + i % 26), static_cast<char>('0' + i % 10)};
    ASSERT_TRUE(w->WritePiece(i, Bytes(data))) << i;
    maxOpen = std::max(maxOpen, w->OpenFileCount());
  }
  // Going round again reopens evicted files.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(w->WritePiece(i, Bytes("zz"))) << i;
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(maxOpen, Writer::kMaxOpenFiles);
  EXPECT_EQ(w->OpenFileCount(), Writer::kMaxOpenFiles);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(ReadFile(tmp / ("t/f" + std::to_string(i))), "zz") << i;
  EXPECT_TRUE(w->Close());
}

// A piece spanning more files than the cache holds still ends up whole.
TEST(WriterTest, PieceWiderThanTheCache) {
  TempDir tmp;
  std::vector<std::pair<std::string, int64_t>> specs;
  for (int i = 0; i < 150; ++i) specs.emplace_back("f" + std::to_string(i), 1);
  auto w = MakeWriter(Layout(specs), 150, tmp.path());
  std::vector<uint8_t> data(150);
  std::iota(data.begin(), data.end(), uint8_t{0});
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ASSERT_TRUE(w->WritePiece(0, data));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Wrote piece 0 to 150 files\n"), std::string::npos);
  for (int i = 0; i < 150; ++i) {
    EXPECT_EQ(ReadFile(tmp / ("f" + std::to_string(i))), std::string(1, static_cast<char>(i)));
  }
}

TEST(WriterTest, MissingOrReplacedFileAfterInitialize) {
  TempDir tmp;
  WriteFile(tmp / "outside", "keep");
  for (bool symlink : {false, true}) {
    SCOPED_TRACE(symlink ? "replaced by a symlink" : "removed");
    const std::string out = tmp / (symlink ? "out2" : "out1");
    auto w = MakeWriter(Layout({{"a", 4}}), 4, out);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(w->Initialize());
    ::testing::internal::GetCapturedStdout();
    fs::remove(out + "/a");
    if (symlink) fs::create_symlink(tmp / "outside", out + "/a");
    auto st = w->WritePiece(0, Bytes("ABCD"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("failed to get file handle for " + out + "/a: ", 0), 0u)
        << st.error().Message();
    EXPECT_TRUE(st.error().Is(common::ErrorKind::System));
    EXPECT_FALSE(symlink ? false : fs::exists(out + "/a"));  // not re-created
  }
  EXPECT_EQ(ReadFile(tmp / "outside"), "keep");
}

TEST(WriterTest, PathsLeavingTheOutputDirectory) {
  const std::string cases[] = {"..", "../x", "dir/../../x", "/x", "album/../../x"};
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad);
    TempDir tmp;
    const std::string out = tmp / "downloads/inner";
    // The bad file comes second: the first is created, nothing lands outside.
    auto w = MakeWriter(Layout({{"ok", 4}, {bad, 4}}), 4, out);
    ::testing::internal::CaptureStdout();
    auto st = w->Initialize();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "file path " + bad + " is outside the output directory");
    auto wst = w->WritePiece(1, Bytes("ABCD"));
    ASSERT_FALSE(wst);
    EXPECT_EQ(wst.error().Message(), st.error().Message());

    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      found.push_back(fs::relative(e.path(), tmp.path()).string());
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"downloads", "downloads/inner", "downloads/inner/ok"}));
    EXPECT_FALSE(fs::exists("/x"));
  }
}

TEST(WriterTest, CloseWithEmptyCache) {
  TempDir tmp;
  auto w = MakeWriter(Layout({{"a", 4}}), 4, tmp.path());
  EXPECT_TRUE(w->Close());
  EXPECT_TRUE(w->FlushAll());
}

}  // namespace
}  // namespace file
