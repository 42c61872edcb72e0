#include "internal/file/allocator.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/file/test_util.hpp"

namespace file {
namespace {

using namespace testing;

TEST(AllocatorTest, StrategiesSizeAndContent) {
  struct Case {
    AllocationStrategy strategy;
    int64_t size;
    int64_t wantSize;  // -1 = no file is created
    std::string wantError;
  };
  const Case cases[] = {
      {AllocationSparse, 1000, 1000, ""},
      {AllocationSparse, 0, 0, ""},
      {AllocationSparse, -5, -1, "invalid size: -5"},
      {AllocationFull, 65537, 65537, ""},  // one whole chunk and one byte
      {AllocationFull, 0, 0, ""},
      {AllocationFull, -5, 0, ""},
      {AllocationCompact, 1000, 0, ""},  // the size is not used
      {AllocationCompact, -5, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "strategy " << c.strategy << " size " << c.size);
    TempDir dir;
    const std::string path = dir / "f";
    auto st = Allocator(dir.path(), c.strategy).AllocateFile(path, c.size);
    EXPECT_EQ(st ? "" : st.error().Message(), c.wantError);
    if (c.wantSize < 0) {
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    const std::string content = ReadFile(path);
    EXPECT_EQ(content, std::string(static_cast<size_t>(c.wantSize), '\0'));
  }
}

TEST(AllocatorTest, ReplacesExistingContent) {
  for (AllocationStrategy s : {AllocationSparse, AllocationFull, AllocationCompact}) {
    SCOPED_TRACE(s);
    TempDir dir;
    const std::string path = dir / "f";
    WriteFile(path, std::string(5000, 'x'));
    ASSERT_TRUE(Allocator(dir.path(), s).AllocateFile(path, 100));
    EXPECT_EQ(ReadFile(path), std::string(s == AllocationCompact ? 0 : 100, '\0'));
  }
}

TEST(AllocatorTest, SparseLeavesAHole) {
  TempDir dir;
  const std::string path = dir / "big";
  ASSERT_TRUE(NewAllocator(dir.path()).AllocateFile(path, int64_t{1} << 30));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{1} << 30);
  EXPECT_LT(st.st_blocks * 512, int64_t{1} << 20);
}

TEST(AllocatorTest, CreatesParentDirectories) {
  TempDir dir;
  const mode_t old = ::umask(022);
  auto st = NewAllocator(dir.path()).AllocateFile(dir / "a/b/c/f", 10);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    struct stat s;
    ASSERT_EQ(::stat((dir / d).c_str(), &s), 0) << d;
    EXPECT_TRUE(S_ISDIR(s.st_mode));
    EXPECT_EQ(s.st_mode & 0777, 0755u) << d;
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "a/b/c/f"), 10u);
}

TEST(AllocatorTest, Failures) {
  TempDir dir;
  std::filesystem::create_directory(dir / "isdir");
  WriteFile(dir / "plain", "x");
  WriteFile(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string path;
    AllocationStrategy strategy;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"directory at the path", dir / "isdir", AllocationSparse, "failed to create file: "},
      {"parent is a file", dir / "plain/f", AllocationSparse, "failed to create directory: "},
      {"symlink at the path", dir / "link", AllocationSparse, "failed to create file: "},
      {"unknown strategy", dir / "f", static_cast<AllocationStrategy>(7), "unknown allocation strategy: 7"},
      {"FIFO at the path, sparse", dir / "fifo", AllocationSparse, "failed to create file: not a regular file"},
      {"FIFO at the path, compact", dir / "fifo", AllocationCompact, "failed to create file: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Allocator(dir.path(), c.strategy).AllocateFile(c.path, 10);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind(c.wantPrefix, 0), 0u) << st.error().Message();
  }
  // The link was refused, not followed: its target is untouched.
  EXPECT_EQ(ReadFile(dir / "target"), "keep");
}

}  // namespace
}  // namespace file
