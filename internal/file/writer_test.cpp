#include "internal/file/writer.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "internal/common/buffer.hpp"
#include "internal/common/console.hpp"

#include "internal/file/test_util.hpp"

namespace file {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Lays the files end to end in the order given, the way a torrent's pieces see them. {"a", 3},
// {"b", 5} gets offsets 0 and 3, so torrent byte 4 is byte 1 of b. An empty file takes no room and
// shares its offset with the file after it.
std::vector<FileInfo> Layout(const std::vector<std::pair<std::string, int64_t>>& specs) {
  std::vector<FileInfo> files;
  int64_t offset = 0;
  for (const auto& [path, length] : specs) {
    files.push_back({path, length, offset});
    offset += length;
  }
  return files;
}

// Derives the total from the file lengths, so the last piece may be shorter than pieceLength: ten
// bytes in pieces of 4 give lengths 4, 4 and 2. Passing ops replaces the file operations for this
// one writer.
std::unique_ptr<Writer> MakeWriter(const std::vector<FileInfo>& files, int64_t pieceLength,
                                   const std::string& outputDir, FileOps ops = SystemFileOps()) {
  int64_t total = 0;
  for (const FileInfo& f : files) total += f.Length;
  return NewWriter(NewMapper(files, pieceLength, total), outputDir, std::move(ops));
}

// The system's file operations, with writes and flushes that fail with the
// armed errno (0 = pass through).
struct FaultyOps {
  // Both are atomic because the writer may call the operations from any thread. Tests arm them
  // after Initialize, so that setting up the files still succeeds.
  std::atomic<int> writeErr{0};
  std::atomic<int> flushErr{0};

  // The returned operations hold a pointer to this object, so it has to outlive the writer that
  // uses them. Declaring it before the writer is enough, since locals are destroyed in reverse
  // order.
  FileOps Ops() {
    FileOps ops = SystemFileOps();
    // The init capture copies the system function before the assignment replaces it; calling
    // ops.Pwrite from inside the lambda instead would not reach the original. Failures are
    // reported as a negative errno in the return value, not through the global errno.
    ops.Pwrite = [this, sys = ops.Pwrite](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
      if (int err = writeErr.load()) return -err;
      return sys(fd, buf, n, off);
    };
    ops.Fdatasync = [this, sys = ops.Fdatasync](int fd) {
      if (int err = flushErr.load()) return -err;
      return sys(fd);
    };
    return ops;
  }
};

// Returns an owning copy. Passed as a temporary, it lives until the end of the full expression,
// which covers the whole WritePiece call.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(JoinInsideDirTest, Paths) {
  struct Case {
    std::string dir, rel, want;  // want "" = refused
  };
  // The result must lie strictly below dir, so "album/.." is refused because it normalizes to dir
  // itself. Only rel is held to this: dir may itself start with "..". The last case gives its
  // length, 10, because a plain literal would stop at the zero byte and turn into the acceptable
  // name "a".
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
  // The empty file belongs to no piece, so no later write could bring it into being; Initialize
  // has to create it.
  auto w = MakeWriter(Layout({{"album/a", 5}, {"album/sub/b", 3}, {"album/empty", 0}}), 4, out);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Initialized file structure in " + out + "\n");
  EXPECT_EQ(ReadFile(out + "/album/a"), std::string(5, '\0'));
  EXPECT_EQ(ReadFile(out + "/album/sub/b"), std::string(3, '\0'));
  EXPECT_TRUE(fs::exists(out + "/album/empty"));

  // Longer than the file's 5 bytes on purpose. Merely cutting it to length would leave "earli", so
  // the five zero bytes expected below show that the old content is dropped before the file gets
  // its size.
  WriteFile(out + "/album/a", "earlier content");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(out + "/album/a"), std::string(5, '\0'));
}

// With a choice of files, a wanted file is created whole, a file sharing a
// piece with one as a hole that gets only those pieces' bytes, and any
// other file is neither created nor read; a piece that only such a file
// holds is dropped without an error.
TEST(WriterTest, ChosenFiles) {
  TempDir tmp;
  const std::string out = tmp / "downloads";
  // Pieces of 10: a [0,15) b [15,25) c [25,40) d [40,50); b shares pieces 1 and 2.
  auto w = MakeWriter(Layout({{"t/a", 15}, {"t/b", 10}, {"t/c", 15}, {"t/d", 10}}), 10, out);
  EXPECT_FALSE(w->SelectFiles({true, false}));
  ASSERT_TRUE(w->SelectFiles({false, true, false, false}));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  EXPECT_EQ(fs::file_size(out + "/t/a"), 15u);
  EXPECT_EQ(fs::file_size(out + "/t/c"), 15u);
  EXPECT_FALSE(fs::exists(out + "/t/d"));
  struct stat st {};
  ASSERT_EQ(::stat((out + "/t/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, 0) << "a shared file is not preallocated";

  std::string stream;
  for (int i = 0; i < 50; ++i) stream.push_back(static_cast<char>('A' + i % 26));
  const auto piece = [&](int64_t i) { return Bytes(stream.substr(static_cast<size_t>(i) * 10, 10)); };
  for (const int64_t i : {1, 2, 4}) ASSERT_TRUE(w->WritePiece(i, piece(i))) << i;
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Wrote piece 4 to 0 files\n"), std::string::npos) << log;
  // Named as a write's target or a progress line's file (the log's first
  // line names the output directory, which may hold "t/d" too).
  EXPECT_NE(log.find("Writing to t/b,"), std::string::npos) << log;
  EXPECT_EQ(log.find("Writing to t/d,"), std::string::npos) << log;
  EXPECT_EQ(log.find("for file t/d:"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(out + "/t/b"), stream.substr(15, 10));
  EXPECT_EQ(ReadFile(out + "/t/a"), std::string(10, '\0') + stream.substr(10, 5));
  EXPECT_EQ(ReadFile(out + "/t/c"), stream.substr(25, 5) + std::string(10, '\0'));
  EXPECT_FALSE(fs::exists(out + "/t/d"));

  std::vector<uint8_t> back(10);
  const auto read = w->ReadPiece(2, 0, back);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read);
  EXPECT_EQ(back, piece(2));
  const auto missing = w->ReadPiece(4, 0, back);
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_FALSE(*missing);
}

// Continuing with a choice of files: a file left alone keeps whatever it
// holds and does not count as an earlier download; a shared one keeps its
// bytes as a wanted one does.
TEST(WriterTest, ChosenFilesKeptOnContinue) {
  TempDir tmp;
  const std::string out = tmp / "downloads";
  fs::create_directories(out + "/t");
  WriteFile(out + "/t/a", "earlier a, longer than its length");
  WriteFile(out + "/t/c", "cc");
  auto w = MakeWriter(Layout({{"t/a", 10}, {"t/b", 5}, {"t/c", 5}}), 10, out);
  ASSERT_TRUE(w->SelectFiles({false, false, true}));
  ASSERT_TRUE(w->Claim());
  EXPECT_EQ(w->FindFileWithData(), out + "/t/c");
  fs::remove(out + "/t/c");
  EXPECT_EQ(w->FindFileWithData(), std::nullopt);
  WriteFile(out + "/t/b", "bb");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize(InitMode::Keep));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(out + "/t/a"), "earlier a, longer than its length");
  EXPECT_EQ(ReadFile(out + "/t/b"), std::string("bb") + std::string(3, '\0'));
  EXPECT_EQ(ReadFile(out + "/t/c"), std::string(5, '\0'));
}

// One writer per torrent: a second one of the same torrent, by either mode
// and through another spelling of the directory, is refused before it cuts
// or reads anything, and no lock file shows in the tree; another torrent
// shares the directory. The lock goes with its writer.
TEST(WriterTest, SecondWriterOfOneTorrentRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> files;
    std::string entry;  // what the refusal names, below the directory
  };
  const Case cases[] = {
      {"single file", {{"a", 4}}, "a"},
      {"folder", {{"album/one", 2}, {"album/sub/two", 2}}, "album"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string out = tmp / "out";
    fs::create_directories(out);
    fs::create_directory_symlink(out, tmp / "link");
    const auto layout = Layout(c.files);
    auto first = MakeWriter(layout, 4, out);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(first->Initialize());
    ASSERT_TRUE(first->WritePiece(0, Bytes("ABCD")));
    ::testing::internal::GetCapturedStdout();
    const std::string written = ReadFile(out + "/" + c.files[0].first);
    for (InitMode mode : {InitMode::Create, InitMode::Keep}) {
      SCOPED_TRACE(mode == InitMode::Create ? "create" : "keep");
      for (const std::string& dir : {out, tmp / "link", tmp / "link/"}) {
        auto second = MakeWriter(layout, 4, dir);
        ::testing::internal::CaptureStdout();
        auto claimed = second->Claim();
        auto st = second->Initialize(mode);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        ASSERT_FALSE(claimed);
        ASSERT_FALSE(st);
        std::string shown = dir;
        if (shown.back() == '/') shown.pop_back();
        EXPECT_EQ(st.error().Message(), "another run is writing into " + shown + "/" + c.entry);
      }
    }
    EXPECT_EQ(ReadFile(out + "/" + c.files[0].first), written);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 1);

    // Another torrent, into the same directory at the same time.
    auto other = MakeWriter(Layout({{"other", 4}}), 4, out);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(other->Initialize());
    ASSERT_TRUE(other->WritePiece(0, Bytes("WXYZ")));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile(out + "/other"), "WXYZ");

    first.reset();
    auto second = MakeWriter(layout, 4, out);
    ::testing::internal::CaptureStdout();
    auto st = second->Initialize(InitMode::Keep);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(ReadFile(out + "/" + c.files[0].first), written);
  }
}

// An output directory we may not write into is refused by Claim, before
// anything else is done, rather than by the first file created later.
TEST(WriterTest, ClaimInADirectoryWeCannotWriteInto) {
  for (const auto& files : {std::vector<std::pair<std::string, int64_t>>{{"a", 4}},
                            std::vector<std::pair<std::string, int64_t>>{{"album/one", 4}}}) {
    TempDir tmp;
    const std::string out = tmp / "out";
    fs::create_directories(out);
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const auto layout = Layout(files);
    // Root writes anywhere: the child drops to nobody first.
    EXPECT_EXIT(
        {
          if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(9);
          auto w = MakeWriter(layout, 4, out);
          auto st = w->Claim();
          if (st) std::_Exit(0);
          std::fprintf(stderr, "%s\n", st.error().Message().c_str());
          std::_Exit(1);
        },
        ::testing::ExitedWithCode(1), "failed to create .*/out/(a|album): Permission denied");
  }
}

// Another torrent's entry of the other kind under this one's name: refused
// by Claim, before any file is cut or read, and left as it was.
TEST(WriterTest, ClaimOfAnEntryOfTheOtherKind) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> files;
    bool entryIsFolder;  // what is there already
    const char* error;
  };
  const Case cases[] = {
      {"a file where a folder is", {{"set", 4}}, true, "Is a directory"},
      {"a folder where a file is", {{"set/a", 4}}, false, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.entryIsFolder) {
      fs::create_directories(tmp / "set");
      WriteFile(tmp / "set/kept", "other torrent");
    } else {
      WriteFile(tmp / "set", "other torrent");
    }
    auto w = MakeWriter(Layout(c.files), 4, tmp.path());
    auto st = w->Claim();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tmp / "set" + ": " + c.error);
    EXPECT_EQ(ReadFile(c.entryIsFolder ? tmp / "set/kept" : tmp / "set"), "other torrent");
  }
}

// An entry that Claim made is taken back while still empty; one that was
// there before, or that holds something now, stays.
TEST(WriterTest, UnusedEntryRemoved) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "single file");
    const auto layout = folder ? Layout({{"t/a", 4}}) : Layout({{"t", 4}});
    TempDir tmp;
    const std::string out = tmp / "out";
    auto made = MakeWriter(layout, 4, out);
    ASSERT_TRUE(made->Claim());
    EXPECT_TRUE(fs::exists(out + "/t"));
    made->RemoveEntryIfUnused();
    EXPECT_FALSE(fs::exists(out + "/t"));

    fs::create_directories(out);
    folder ? (void)fs::create_directory(out + "/t") : WriteFile(out + "/t", "");
    auto found = MakeWriter(layout, 4, out);
    ASSERT_TRUE(found->Claim());
    found->RemoveEntryIfUnused();
    EXPECT_TRUE(fs::exists(out + "/t"));
    fs::remove_all(out + "/t");

    auto used = MakeWriter(layout, 4, out);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(used->Initialize());
    ::testing::internal::GetCapturedStdout();
    used->RemoveEntryIfUnused();
    EXPECT_TRUE(fs::exists(out + (folder ? "/t/a" : "/t")));
  }
}

// What a run finds of the torrent before it touches a file: a file that
// holds bytes (not an empty one, a missing one, a directory or a link).
TEST(WriterTest, FindFileWithData) {
  struct Case {
    const char* name;
    std::function<void(const std::string& out)> prepare;
    std::optional<std::string> want;  // below the directory
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, std::nullopt},
      {"empty files",
       [](const std::string& out) {
         fs::create_directories(out + "/t/sub");
         WriteFile(out + "/t/a", "");
         WriteFile(out + "/t/sub/b", "");
       },
       std::nullopt},
      {"a file with a byte",
       [](const std::string& out) {
         fs::create_directories(out + "/t/sub");
         WriteFile(out + "/t/a", "");
         WriteFile(out + "/t/sub/b", "x");
       },
       "t/sub/b"},
      // As STEP 5 sizes a file and a run that reached no peer leaves it.
      {"files sized, nothing written",
       [](const std::string& out) {
         fs::create_directories(out + "/t/sub");
         WriteFile(out + "/t/a", std::string(3, '\0'));
         WriteFile(out + "/t/sub/b", "");
         fs::resize_file(out + "/t/sub/b", 3 << 20);
       },
       std::nullopt},
      {"a sized file with a piece in the middle",
       [](const std::string& out) {
         fs::create_directories(out + "/t/sub");
         WriteFile(out + "/t/sub/b", "");
         fs::resize_file(out + "/t/sub/b", 3 << 20);
         std::fstream f(out + "/t/sub/b", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(2 << 20);
         f << "piece";
       },
       "t/sub/b"},
      {"a byte beyond the zeros that are read",
       [](const std::string& out) {
         fs::create_directories(out + "/t");
         WriteFile(out + "/t/a", std::string(3 << 20, '\0') + "x");
       },
       "t/a"},
      {"a directory in a file's place",
       [](const std::string& out) { fs::create_directories(out + "/t/a/deep"); }, std::nullopt},
      {"a link to a file with bytes",
       [](const std::string& out) {
         fs::create_directories(out + "/t");
         WriteFile(out + "/elsewhere", "bytes");
         fs::create_symlink(out + "/elsewhere", out + "/t/a");
       },
       std::nullopt},
      {"another torrent's file", [](const std::string& out) { WriteFile(out + "/unrelated", "bytes"); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string out = tmp / "out";
    fs::create_directories(out);
    c.prepare(out);
    auto w = MakeWriter(Layout({{"t/a", 3}, {"t/sub/b", 3}}), 4, out);
    ASSERT_TRUE(w->Claim());
    const auto found = w->FindFileWithData();
    if (c.want) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, out + "/" + *c.want);
    } else {
      EXPECT_FALSE(found) << *found;
    }
  }
}

// Keep mode: content and lengths as the torrent says, nothing else touched;
// what is not a regular file below the output directory is still refused.
TEST(WriterTest, InitializeKeepingFiles) {
  struct Case {
    const char* name;
    // Runs after out/t/sub and elsewhere exist but before the writer does, so it changes the tree
    // that Initialize will find.
    std::function<void(const std::string& out, const std::string& elsewhere)> plant;
    std::string a, b;       // the files' content afterwards
    std::string wantError;  // after the output directory's path; "" = accepted
  };
  const Case cases[] = {
      {"right length kept", [](const std::string& out, const std::string&) { WriteFile(out + "/t/a", "abcde"); },
       "abcde", std::string(3, '\0'), ""},
      {"short grown, long cut",
       [](const std::string& out, const std::string&) {
         WriteFile(out + "/t/a", "ab");
         WriteFile(out + "/t/sub/b", "xyzw-too-long");
       },
       std::string("ab") + std::string(3, '\0'), "xyz", ""},
      {"missing created", [](const std::string&, const std::string&) {}, std::string(5, '\0'),
       std::string(3, '\0'), ""},
      {"linked file",
       [](const std::string& out, const std::string& elsewhere) {
         fs::create_symlink(elsewhere + "/x", out + "/t/sub/b");
       },
       "", "", "failed to allocate file {out}/t/sub/b: failed to open file: symbolic link in path"},
      {"linked folder",
       [](const std::string& out, const std::string& elsewhere) {
         // fs::remove takes away an empty directory only, which holds here because nothing has
         // been written below t/sub yet.
         fs::remove(out + "/t/sub");
         fs::create_directory_symlink(elsewhere, out + "/t/sub");
       },
       "", "", "failed to create directory {out}/t/sub: symbolic link in path"},
      {"folder in a file's place",
       [](const std::string& out, const std::string&) { fs::create_directories(out + "/t/a"); }, "", "",
       "failed to allocate file {out}/t/a: failed to open file: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string out = tmp / "out", elsewhere = tmp / "elsewhere";
    fs::create_directories(out + "/t/sub");
    fs::create_directories(elsewhere);
    WriteFile(elsewhere + "/x", "keep");
    c.plant(out, elsewhere);
    // The lengths 5 and 3 with pieces of 4 put the last byte of t/a and all of t/sub/b into piece
    // 1, which the read at the end relies on.
    auto w = MakeWriter(Layout({{"t/a", 5}, {"t/sub/b", 3}}), 4, out);
    ::testing::internal::CaptureStdout();
    auto st = w->Initialize(InitMode::Keep);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile(elsewhere + "/x"), "keep");
    // The count catches a new file made through a link, which the unchanged content of x alone
    // would not show.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), {}), 1);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(st);
      std::string want = c.wantError;
      // The expected text cannot hold the temporary path, so a placeholder stands for it; 5 is the
      // length of "{out}". Each non-empty wantError must contain it, or find returns npos and
      // replace throws.
      want.replace(want.find("{out}"), 5, out);
      EXPECT_EQ(st.error().Message(), want);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(ReadFile(out + "/t/a"), c.a);
    EXPECT_EQ(ReadFile(out + "/t/sub/b"), c.b);
    // Read back through the piece map: piece 1 spans both files.
    std::vector<uint8_t> piece(4);
    auto read = w->ReadPiece(1, 0, piece);
    // Two levels of result: the outer one is false on an error, the inner one is false when the
    // files end before the range does.
    ASSERT_TRUE(read && *read);
    // In the grown and cut case a is "ab" plus three zero bytes and b is "xyz", so piece 1 reads
    // as one zero byte followed by "xyz".
    EXPECT_EQ(std::string(piece.begin(), piece.end()), c.a.substr(4) + c.b);
  }
}

// Reading back: a range of a piece, a file that ends early (false, not an
// error) and a file that cannot be opened (an error naming it).
TEST(WriterTest, ReadPiece) {
  TempDir tmp;
  // Pieces "0123" and "4567" leave "012" in a and "34567" in b.
  auto w = MakeWriter(Layout({{"a", 3}, {"b", 5}}), 4, tmp.path());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ASSERT_TRUE(w->WritePiece(0, Bytes("0123")));
  ASSERT_TRUE(w->WritePiece(1, Bytes("4567")));
  ::testing::internal::GetCapturedStdout();
  std::vector<uint8_t> buf(2);
  auto read = w->ReadPiece(0, 2, buf);  // the last byte of a, the first of b
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "23");

  // Leaves "345" in b. Piece 1 starts at byte 1 of b, so its first two bytes are still there,
  // while the two from offset 2 would be bytes 3 and 4 of b, past the new end.
  fs::resize_file(tmp / "b", 3);
  read = w->ReadPiece(1, 0, std::span(buf.data(), 2));
  ASSERT_TRUE(read && *read);
  read = w->ReadPiece(1, 2, std::span(buf.data(), 2));
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);

  // Closing drops the cached handles. An open descriptor keeps working after its file is removed,
  // so without this the read below could still succeed.
  ASSERT_TRUE(w->Close());
  fs::remove(tmp / "a");
  read = w->ReadPiece(0, 0, buf);
  ASSERT_FALSE(read);
  // rfind with position 0 can match only at the start, which makes it a prefix test. The system's
  // own reason after the colon is left open.
  EXPECT_EQ(read.error().Message().rfind("failed to open file " + tmp / "a" + ": ", 0), 0u)
      << read.error().Message();
}

TEST(WriterTest, PieceSpanningTwoFiles) {
  TempDir tmp;
  auto w = MakeWriter(Layout({{"a", 3}, {"b", 5}}), 4, tmp.path());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ::testing::internal::GetCapturedStdout();

  ::testing::internal::CaptureStdout();
  // The first three bytes fill a and the fourth starts b. In the expected lines dataOffset is the
  // position in the piece after the segment, hence 3 and 4 and not 0 and 3, and Total Written runs
  // over all files.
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
  // Handles stay open between pieces, one for each file touched, until Close lets them go.
  EXPECT_EQ(w->OpenFileCount(), 2u);
  EXPECT_TRUE(w->Close());
  EXPECT_EQ(w->OpenFileCount(), 0u);
}

// A padding file (as hybrid torrents have between files) is hashed with its
// piece but never created: its bytes count towards the progress, and a
// piece holding it reads back whole, the padding as zeros.
TEST(WriterTest, PaddingNeverReachesTheDisk) {
  TempDir tmp;
  std::vector<FileInfo> files = Layout({{"t/a", 3}, {"t/.pad/1", 1}, {"t/b", 4}});
  files[1].Pad = true;
  auto w = MakeWriter(files, 4, tmp.path());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(tmp / "t/.pad"));

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->WritePiece(0, Bytes(std::string("ABC\0", 4))));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Updated progress for file t/a: Added 3 bytes, Total Written: 3/8\n"
            "Piece 0, Writing to t/a, fileOffset=0, dataOffset=3, len=3\n"
            "Wrote piece 0 to 1 files\n");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->WritePiece(1, Bytes("DEFG")));
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(tmp / "t/.pad"));
  EXPECT_EQ(ReadFile(tmp / "t/a"), "ABC");
  EXPECT_EQ(ReadFile(tmp / "t/b"), "DEFG");
  EXPECT_TRUE(w->IsComplete());

  std::vector<uint8_t> buf(4, 0xff);
  const auto read = w->ReadPiece(0, 0, buf);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(buf, Bytes(std::string("ABC\0", 4)));
  EXPECT_TRUE(w->Close());
}

TEST(WriterTest, RejectedPiecesWriteNothing) {
  TempDir tmp;
  // Ten bytes in pieces of 4 give the indexes 0 to 2, with 2 bytes in the last piece. The cases
  // are a short full piece, a last piece given a full length, and the first index past the end.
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
    // The validation error stays attached as the cause, so the prefix does not replace it.
    ASSERT_NE(st.error().Cause(), nullptr);
  }
  EXPECT_EQ(ReadFile(tmp / "a"), std::string(10, '\0'));
  // Validation comes before any counting, so a rejected piece leaves the progress at zero.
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
  // The counter adds up bytes written, not distinct bytes, so it can pass the torrent's size: here
  // 8 for a 4-byte file.
  EXPECT_EQ(w->GetProgress()->GetWrittenBytes(), 8);
}

TEST(WriterTest, HandleCacheStaysBounded) {
  TempDir tmp;
  std::vector<std::pair<std::string, int64_t>> specs;
  for (int i = 0; i < 150; ++i) specs.emplace_back("t/f" + std::to_string(i), 2);
  // Each file is exactly one piece long, so piece i is file i and every write of a round needs a
  // different handle.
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
  // Equality checks both sides: the cache does fill up to its limit, and it does not go beyond it
  // after any write.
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
  // Every file gets a different byte value, 0 to 149, so a byte that landed in the wrong file
  // would show.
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

// Descriptors run out (other files, sockets): the cached files give theirs
// back instead of the write failing.
TEST(WriterTest, OutOfDescriptors) {
  TempDir tmp;
  std::mutex mu;
  std::set<int> open;
  FileOps ops = SystemFileOps();
  ops.Open = [&, sys = ops.Open](int dirFd, const std::string& rel, int flags) {
    std::lock_guard lock(mu);
    if (open.size() >= 4) return -EMFILE;
    const int fd = sys(dirFd, rel, flags);
    if (fd >= 0) open.insert(fd);
    return fd;
  };
  ops.Close = [&, sys = ops.Close](int fd) {
    std::lock_guard lock(mu);
    open.erase(fd);
    return sys(fd);
  };
  std::vector<std::pair<std::string, int64_t>> specs;
  for (int i = 0; i < 30; ++i) specs.emplace_back("t/f" + std::to_string(i), 2);
  auto w = MakeWriter(Layout(specs), 2, tmp.path(), ops);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  std::string failed;
  for (int round = 0; round < 2 && failed.empty(); ++round) {
    for (int i = 0; i < 30 && failed.empty(); ++i) {
      const std::string data = {static_cast<char>('a' + round), static_cast<char>('0' + i % 10)};
      if (auto st = w->WritePiece(i, Bytes(data)); !st) failed = std::to_string(i) + ": " + st.error().Message();
    }
  }
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(failed, "");
  for (int i = 0; i < 30; ++i) {
    const std::string want = {'b', static_cast<char>('0' + i % 10)};
    EXPECT_EQ(ReadFile(tmp / ("t/f" + std::to_string(i))), want) << i;
  }
  EXPECT_TRUE(w->Close());
}

// Under a low descriptor limit the cache keeps few files open, leaving the
// rest to the sockets.
TEST(WriterTest, CacheFollowsTheDescriptorLimit) {
  TempDir tmp;
  std::vector<std::pair<std::string, int64_t>> specs;
  for (int i = 0; i < 30; ++i) specs.emplace_back("t/f" + std::to_string(i), 2);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto w = MakeWriter(Layout(specs), 2, tmp.path());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  size_t maxOpen = 0;
  bool written = true;
  for (int i = 0; i < 30; ++i) {
    written = w->WritePiece(i, Bytes("xy")).has_value() && written;
    maxOpen = std::max(maxOpen, w->OpenFileCount());
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(written);
  EXPECT_EQ(maxOpen, 8u);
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
    // WritePiece has to open the path afresh for this to fail: a handle kept from Initialize would
    // still reach the removed file, and the bytes would be lost with it.
    fs::remove(out + "/a");
    if (symlink) fs::create_symlink(tmp / "outside", out + "/a");
    auto st = w->WritePiece(0, Bytes("ABCD"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("failed to get file handle for " + out + "/a: ", 0), 0u)
        << st.error().Message();
    EXPECT_TRUE(st.error().Is(common::ErrorKind::System));
    // Looked at for the removed file only. With the link in place, exists would follow it to the
    // outside file and be true.
    EXPECT_FALSE(symlink ? false : fs::exists(out + "/a"));  // not re-created
  }
  EXPECT_EQ(ReadFile(tmp / "outside"), "keep");
}

// The output folder deleted during the run, with the file's handle open:
// the next piece is written into a file that no longer exists anywhere, and
// must fail rather than count as stored.
TEST(WriterTest, FileRemovedWhileOpen) {
  TempDir tmp;
  const std::string out = tmp / "out";
  auto w = MakeWriter(Layout({{"a", 8}}), 4, out);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ASSERT_TRUE(w->WritePiece(0, Bytes("ABCD")));
  fs::remove_all(out);
  auto st = w->WritePiece(1, Bytes("EFGH"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to flush file " + out + "/a: No such file or directory");
}

TEST(WriterTest, PathsLeavingTheOutputDirectory) {
  const std::string cases[] = {"..", "../x", "dir/../../x", "/x", "album/../../x"};
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad);
    TempDir tmp;
    // The output directory sits two levels down, so a path that climbs out by one step, such as
    // "../x", would still land inside the temporary directory, where the listing below would find
    // it.
    const std::string out = tmp / "downloads/inner";
    // The bad file comes second: the first is created, nothing lands outside.
    auto w = MakeWriter(Layout({{"ok", 4}, {bad, 4}}), 4, out);
    ::testing::internal::CaptureStdout();
    auto st = w->Initialize();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "file path " + bad + " is outside the output directory");
    // Piece 1 is exactly the bad file's four bytes. The write path checks the name itself and
    // reports the same error, so it does not depend on Initialize having succeeded.
    auto wst = w->WritePiece(1, Bytes("ABCD"));
    ASSERT_FALSE(wst);
    EXPECT_EQ(wst.error().Message(), st.error().Message());

    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      found.push_back(fs::relative(e.path(), tmp.path()).string());
    }
    // Directory iteration has no defined order, so the list is sorted before it is compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"downloads", "downloads/inner", "downloads/inner/ok"}));
    EXPECT_FALSE(fs::exists("/x"));
  }
}

// The output directory is the user's and may be a link; below it, a link
// anywhere on a file's path is refused, so nothing lands elsewhere.
TEST(WriterTest, SymbolicLinksBelowTheOutputDirectory) {
  struct Case {
    const char* name;
    std::function<void(const std::string& out, const std::string& elsewhere)> plant;
    std::string wantError;  // after the output directory's path; "" = accepted
  };
  const Case cases[] = {
      {"linked subfolder",
       [](const std::string& out, const std::string& elsewhere) {
         fs::create_directories(out + "/t");
         fs::create_directory_symlink(elsewhere, out + "/t/sub");
       },
       "failed to create directory {out}/t/sub: symbolic link in path"},
      {"linked torrent folder",
       [](const std::string& out, const std::string& elsewhere) {
         fs::create_directory_symlink(elsewhere, out + "/t");
       },
       "failed to create directory {out}/t: symbolic link in path"},
      {"linked file",
       [](const std::string& out, const std::string& elsewhere) {
         fs::create_directories(out + "/t/sub");
         fs::create_symlink(elsewhere + "/b.bin", out + "/t/sub/b.bin");
       },
       "failed to allocate file {out}/t/sub/b.bin: failed to create file: symbolic link in path"},
      {"output directory itself a link",
       [](const std::string& out, const std::string&) {
         fs::create_directories(out + "-real");
         // Frees the name for the link; the directory is still empty at this point.
         fs::remove(out);
         fs::create_directory_symlink(out + "-real", out);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string out = tmp / "out", elsewhere = tmp / "elsewhere";
    fs::create_directories(out);
    fs::create_directories(elsewhere);
    WriteFile(elsewhere + "/b.bin", "keep");
    c.plant(out, elsewhere);
    auto w = MakeWriter(Layout({{"t/a", 4}, {"t/sub/b.bin", 4}}), 4, out);
    ::testing::internal::CaptureStdout();
    auto st = w->Initialize();
    ::testing::internal::GetCapturedStdout();
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      ::testing::internal::CaptureStdout();
      // Piece 1 is t/sub/b.bin, the deeper file, so the write passes through the linked output
      // directory and two real folders below it.
      EXPECT_TRUE(w->WritePiece(1, Bytes("ABCD")));
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(ReadFile(out + "/t/sub/b.bin"), "ABCD");
    } else {
      ASSERT_FALSE(st);
      std::string want = c.wantError;
      want.replace(want.find("{out}"), 5, out);
      EXPECT_EQ(st.error().Message(), want);
      EXPECT_TRUE(st.error().Is(common::ErrorKind::System));
    }
    EXPECT_EQ(ReadFile(elsewhere + "/b.bin"), "keep");
    // Together with the unchanged b.bin, this shows that neither a file nor a folder was made
    // through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), {}), 1);
  }
}

// A folder swapped for a link after Initialize: the piece is refused, not
// written through the link.
TEST(WriterTest, FolderReplacedByALinkAfterInitialize) {
  TempDir tmp;
  const std::string out = tmp / "out", elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  // The file behind the link has the same name and length as the torrent's. Following the link
  // would therefore work without any error and turn "keep" into "ABCD".
  WriteFile(elsewhere + "/b.bin", "keep");
  auto w = MakeWriter(Layout({{"t/sub/b.bin", 4}}), 4, out);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ::testing::internal::GetCapturedStdout();
  fs::remove_all(out + "/t/sub");
  fs::create_directory_symlink(elsewhere, out + "/t/sub");
  auto st = w->WritePiece(0, Bytes("ABCD"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to get file handle for " + out + "/t/sub/b.bin: symbolic link in path");
  EXPECT_EQ(ReadFile(elsewhere + "/b.bin"), "keep");
  EXPECT_EQ(w->GetProgress()->GetWrittenBytes(), 0);
}

// Which writes bypass the page cache: only ranges whose memory, file offset
// and length are all page multiples; a file system that refuses direct I/O
// (at open or at the first write) gets every byte through the page cache.
TEST(WriterTest, DirectWritesOnlyForWholePages) {
  constexpr int64_t kPage = Writer::kDirectAlignment;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> files;
    bool alignedMemory;
    int refuse;  // 0, or where direct I/O is refused: 1 at open, 2 at write
    // One entry for each pwrite call, counting calls that are refused. "refused at the first
    // write" therefore has three for two pieces: the refused direct call, its repeat through the
    // page cache, and the second piece, which no longer tries direct I/O.
    std::vector<bool> wantDirect;  // per write, in order
  };
  // In "file boundary inside a piece", piece 0 becomes 100 bytes of a and kPage - 100 of b, and
  // neither length is a whole page. Piece 1 is a full page in aligned memory, but it starts at
  // offset kPage - 100 of b, so the file offset alone rules it out.
  const Case cases[] = {
      {"whole pages", {{"a", 2 * kPage}}, true, 0, {true, true}},
      {"memory not page-aligned", {{"a", 2 * kPage}}, false, 0, {false, false}},
      {"short last piece", {{"a", kPage + 100}}, true, 0, {true, false}},
      {"file boundary inside a piece", {{"a", 100}, {"b", 2 * kPage - 100}}, true, 0, {false, false, false}},
      {"refused at open", {{"a", 2 * kPage}}, true, 1, {false, false}},
      {"refused at the first write", {{"a", 2 * kPage}}, true, 2, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // These are captured by reference, so they are declared before the writer and outlive it.
    std::mutex mu;
    std::set<int> directFds;     // guarded by mu
    std::vector<bool> direct;    // per pwrite call; guarded by mu
    FileOps ops = SystemFileOps();
    ops.Open = [&, sys = ops.Open](int dirFd, const std::string& rel, int flags) {
      if ((flags & O_DIRECT) && c.refuse == 1) return -EINVAL;
      // Opened plainly, whatever the test's file system offers: the choice
      // of descriptor is what is checked.
      const int fd = sys(dirFd, rel, flags & ~O_DIRECT);
      std::lock_guard lock(mu);
      if (fd >= 0 && (flags & O_DIRECT)) directFds.insert(fd);
      return fd;
    };
    ops.Pwrite = [&, sys = ops.Pwrite](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
      bool isDirect;
      {
        std::lock_guard lock(mu);
        isDirect = directFds.contains(fd);
        // Recorded before the refusal below, so that a refused direct attempt is part of the
        // sequence.
        direct.push_back(isDirect);
      }
      if (isDirect && c.refuse == 2) return -EINVAL;
      return sys(fd, buf, n, off);
    };
    auto files = Layout(c.files);
    const int64_t total = files.back().Offset + files.back().Length;
    auto w = MakeWriter(files, kPage, tmp.path(), ops);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(w->Initialize());
    std::vector<uint8_t> want(static_cast<size_t>(total));
    // The values wrap round at 256 when stored as bytes.
    std::iota(want.begin(), want.end(), 0);
    for (int64_t index = 0; index * kPage < total; ++index) {
      const auto length = static_cast<size_t>(std::min(kPage, total - index * kPage));
      // One spare byte leaves room to start the data at offset 1, which is what makes the memory
      // unaligned in the second case.
      auto buffer = common::BufferView::AllocatePageAligned(length + 1);
      uint8_t* at = buffer.mutableData() + (c.alignedMemory ? 0 : 1);
      std::memcpy(at, want.data() + index * kPage, length);
      ASSERT_TRUE(w->WritePiece(index, std::span<const uint8_t>(at, length))) << index;
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(direct, c.wantDirect);
    std::string got;
    for (const auto& [path, length] : c.files) got += ReadFile(tmp / path);
    EXPECT_EQ(got, std::string(want.begin(), want.end()));
  }
}

// A full disk or a failing flush is an error of the piece, never a silent
// loss. Bytes written before a failed flush stay counted.
TEST(WriterTest, WriteAndFlushFailures) {
  struct Case {
    const char* name;
    int writeErr, flushErr;
    std::string want;  // after the file's full path
    int64_t wantCounted;
  };
  const Case cases[] = {
      {"disk full", ENOSPC, 0, "failed to write to file {a}: No space left on device", 0},
      {"flush fails", 0, EIO, "failed to flush file {a}: Input/output error", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FaultyOps faults;
    auto w = MakeWriter(Layout({{"a", 4}}), 4, tmp.path(), faults.Ops());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(w->Initialize());
    // Armed only now, so that Initialize runs on working operations. Each case sets one of the two
    // errors and leaves the other at 0.
    faults.writeErr = c.writeErr;
    faults.flushErr = c.flushErr;
    auto st = w->WritePiece(0, Bytes("ABCD"));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st);
    std::string want = c.want;
    want.replace(want.find("{a}"), 3, tmp / "a");
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_EQ(st.error().Errno(), c.writeErr ? c.writeErr : c.flushErr);
    EXPECT_EQ(printed.find("Wrote piece"), std::string::npos);
    // Bytes are counted once written and before the flush: a failed write leaves 0, a failed flush
    // leaves 4.
    EXPECT_EQ(w->GetProgress()->GetWrittenBytes(), c.wantCounted);
  }
}

// Pieces are written side by side: while one piece's flush blocks, another
// piece is written and flushed, and even the blocked piece's file, evicted
// from the full cache meanwhile, stays open for its writer.
TEST(WriterTest, PiecesWrittenSideBySide) {
  TempDir tmp;
  std::vector<std::pair<std::string, int64_t>> specs;
  // Two files more than the cache holds, one byte and so one piece each. File 0 takes one slot,
  // and the other kMaxOpenFiles + 1 are enough to push it out.
  for (size_t i = 0; i <= Writer::kMaxOpenFiles + 1; ++i) specs.emplace_back("f" + std::to_string(i), 1);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> block{false};
  std::atomic<int> flushFailures{0};
  FileOps ops = SystemFileOps();
  ops.Fdatasync = [&, sys = ops.Fdatasync](int fd) {
    // exchange lets a single flush through this branch and disarms it in the same step. The other
    // pieces' flushes run freely, and set_value, which throws on a second call, is reached once.
    if (block.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    const int rc = sys(fd);
    // If eviction closed file 0's descriptor while its flush was waiting, the system call would
    // then fail on a closed descriptor and be counted here.
    if (rc < 0) ++flushFailures;
    return rc;
  };
  auto w = MakeWriter(Layout(specs), 1, tmp.path(), ops);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  // Set after Initialize, so that no flush made during setup can take the block meant for piece 0.
  block = true;
  auto first = std::async(std::launch::async, [&] { return w->WritePiece(0, Bytes("a")); });
  entered.get_future().wait();
  // Fill the cache past its size: file 0's handle is evicted while in use.
  for (size_t i = 1; i <= Writer::kMaxOpenFiles + 1; ++i) ASSERT_TRUE(w->WritePiece(static_cast<int64_t>(i), Bytes("b"))) << i;
  // Shows that the first piece was still inside its flush while all the others completed.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(first.get());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(flushFailures, 0);
  EXPECT_EQ(ReadFile(tmp / "f0"), "a");
  EXPECT_EQ(w->OpenFileCount(), Writer::kMaxOpenFiles);
}

// Pieces of one file written while its flush runs wait for the next one,
// which covers them all: never served by a flush that began before their
// bytes were written, and failing together when it fails.
TEST(WriterTest, PiecesWrittenDuringAFlushShareTheNext) {
  for (const int secondFlushErr : {0, EIO}) {
    SCOPED_TRACE(secondFlushErr);
    TempDir tmp;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> flushes{0};
    FileOps ops = SystemFileOps();
    ops.Fdatasync = [&, sys = ops.Fdatasync](int fd) {
      // Numbers the flushes: the first waits until it is released, the second may be told to fail,
      // and later ones would pass straight through.
      const int n = ++flushes;
      if (n == 1) {
        entered.set_value();
        released.wait();
      }
      if (n == 2 && secondFlushErr != 0) return -secondFlushErr;
      return sys(fd);
    };
    auto w = MakeWriter(Layout({{"a", 12}}), 4, tmp.path(), ops);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(w->Initialize());
    auto first = std::async(std::launch::async, [&] { return w->WritePiece(0, Bytes("AAAA")); });
    // The other two pieces start only once the first flush is running, so their bytes cannot be
    // assumed to be covered by it.
    entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return w->WritePiece(1, Bytes("BBBB")); });
    auto third = std::async(std::launch::async, [&] { return w->WritePiece(2, Bytes("CCCC")); });
    // Polls for up to about two seconds. Since bytes are counted before they are flushed, 12 means
    // that all three pieces are written while the first flush is still held.
    for (int i = 0; i < 2000 && w->GetProgress()->GetWrittenBytes() < 12; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(w->GetProgress()->GetWrittenBytes(), 12);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(first.get());
    const auto st2 = second.get(), st3 = third.get();
    ::testing::internal::GetCapturedStdout();
    // Three pieces but two flushes: one for the first piece, and one shared by the other two. One
    // flush would mean they were served too early, three that nothing was shared.
    EXPECT_EQ(flushes, 2);
    EXPECT_EQ(static_cast<bool>(st2), secondFlushErr == 0);
    EXPECT_EQ(static_cast<bool>(st3), secondFlushErr == 0);
    if (!st2) {
      EXPECT_EQ(st2.error().Errno(), secondFlushErr);
    }
  }
}

// While a flush blocks, the progress tracker still answers: the writer holds
// no lock of the tracker across its file work.
TEST(WriterTest, ProgressReadableWhileAFlushBlocks) {
  TempDir tmp;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> block{false};
  FileOps ops = SystemFileOps();
  ops.Fdatasync = [&, sys = ops.Fdatasync](int fd) {
    if (block.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return sys(fd);
  };
  auto w = MakeWriter(Layout({{"a", 4}}), 4, tmp.path(), ops);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  block = true;
  auto writing = std::async(std::launch::async, [&] { return w->WritePiece(0, Bytes("ABCD")); });
  entered.get_future().wait();
  // Already 4, because the bytes are counted before the flush begins. A tracker lock held across
  // the flush would make this call hang.
  EXPECT_EQ(w->GetProgress()->GetWrittenBytes(), 4);
  EXPECT_FALSE(w->GetProgress()->GetProgressSummary().empty());
  // Confirms that the flush was still blocked while the two tracker calls above returned.
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(writing.get());
  ::testing::internal::GetCapturedStdout();
}

// Torrent-chosen paths reach the terminal only escaped, in log lines and in
// errors alike.
TEST(WriterTest, TorrentPathsPrintedEscaped) {
  TempDir tmp;
  // The name holds an escape character, a bell and a newline, which a terminal would act on if
  // they were printed raw.
  const std::string rel = "t/evil\x1b]0;owned\x07\n";
  auto w = MakeWriter(Layout({{rel, 4}}), 4, tmp.path());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(w->Initialize());
  ASSERT_TRUE(w->WritePiece(0, Bytes("ABCD")));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string shown = common::EscapeBytes(rel);
  EXPECT_NE(printed.find("Updated progress for file " + shown + ": Added 4 bytes"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Piece 0, Writing to " + shown + ", fileOffset=0"), std::string::npos) << printed;
  EXPECT_EQ(printed.find('\x1b'), std::string::npos);
  // Only the printed form is escaped; the file on disk keeps the raw name.
  EXPECT_EQ(ReadFile(tmp / rel), "ABCD");

  // Makes the next write open the file again, so that the missing file leads to an error that
  // quotes the path.
  ASSERT_TRUE(w->Close());
  fs::remove(tmp / rel);
  auto st = w->WritePiece(0, Bytes("ABCD"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to get file handle for " + common::EscapeBytes(tmp / rel) + ": ", 0),
            0u)
      << st.error().Message();
  EXPECT_EQ(st.error().Message().find('\x1b'), std::string::npos);
}

TEST(WriterTest, CloseWithEmptyCache) {
  TempDir tmp;
  auto w = MakeWriter(Layout({{"a", 4}}), 4, tmp.path());
  // Nothing has been opened, and Initialize has not even run, yet both calls have to succeed,
  // FlushAll also after Close.
  EXPECT_TRUE(w->Close());
  EXPECT_TRUE(w->FlushAll());
}

}  // namespace
}  // namespace file
