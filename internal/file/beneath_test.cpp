#include "internal/file/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "internal/file/test_util.hpp"

namespace file {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// root/ holds a real tree and links of every kind; outside/ is where a
// followed link would lead.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "root/real/sub");
    fs::create_directories(tmp_ / "outside");
    WriteFile(tmp_ / "root/real/f", "in");
    WriteFile(tmp_ / "outside/target", "keep");
    fs::create_directory_symlink("real", tmp_ / "root/linkdir");
    fs::create_directory_symlink(tmp_ / "outside", tmp_ / "root/abs");
    fs::create_symlink("real/f", tmp_ / "root/linkfile");
    fs::create_symlink(tmp_ / "outside/new", tmp_ / "root/dangling");
    root_ = ::open((tmp_ / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  void TearDown() override {
    if (root_ >= 0) ::close(root_);
  }

  TempDir tmp_;
  int root_ = -1;
};

TEST_F(BeneathTest, OpenRefusesLinksAndEscapes) {
  struct Case {
    const char* path;
    int flags;
    int wantErr;  // 0 = opens
  };
  const Case cases[] = {
      {"real/f", O_WRONLY, 0},
      {"real//./sub", O_RDONLY | O_DIRECTORY, 0},
      {"linkdir/f", O_WRONLY, ELOOP},
      {"abs/target", O_WRONLY, ELOOP},
      {"linkfile", O_WRONLY, ELOOP},
      {"linkdir", O_RDONLY | O_DIRECTORY, ELOOP},
      {"linkfile", O_PATH, ELOOP},
      {"dangling", O_WRONLY | O_CREAT, ELOOP},
      {"abs/new", O_WRONLY | O_CREAT, ELOOP},
      {"../root/real/f", O_WRONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"real/missing", O_WRONLY, ENOENT},
  };
  // Both the openat2 path and the element-by-element fallback.
  const std::pair<const char*, int (*)(int, const std::string&, int, mode_t)> impls[] = {
      {"openat2", OpenBeneath}, {"walk", OpenBeneathByWalk}};
  for (const auto& [implName, open] : impls) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(implName) + " " + c.path);
      const int fd = open(root_, c.path, c.flags, 0644);
      if (c.wantErr == 0) {
        EXPECT_GE(fd, 0) << strerror(-fd);
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      } else {
        EXPECT_EQ(fd, -c.wantErr) << (fd < 0 ? strerror(-fd) : "opened");
      }
      if (fd >= 0) ::close(fd);
    }
  }
  EXPECT_FALSE(fs::exists(tmp_ / "outside/new"));
  EXPECT_EQ(ReadFile(tmp_ / "outside/target"), "keep");
}

// A path longer than PATH_MAX whose every element fits: what MakeDirsBeneath
// creates, OpenBeneath opens. An element too long is still refused.
TEST_F(BeneathTest, OpenLongerThanPathMax) {
  std::string dir;
  for (int i = 0; i < 2100; ++i) dir += i == 0 ? "d" : "/d";
  ASSERT_GT(dir.size(), static_cast<size_t>(PATH_MAX));
  const int d = MakeDirsBeneath(root_, dir);
  ASSERT_GE(d, 0) << strerror(-d);
  ::close(d);
  const int fd = OpenBeneath(root_, dir + "/x", O_WRONLY | O_CREAT, 0644);
  EXPECT_GE(fd, 0) << strerror(-fd);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(OpenBeneath(root_, dir + "/" + std::string(300, 'a'), O_WRONLY | O_CREAT, 0644), -ENAMETOOLONG);
}

TEST_F(BeneathTest, MakeDirs) {
  const mode_t old = ::umask(022);
  const int fd = MakeDirsBeneath(root_, "a/b/c");
  ::umask(old);
  ASSERT_GE(fd, 0) << strerror(-fd);
  // The descriptor is the innermost directory.
  const int f = ::openat(fd, "x", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ::close(f);
  ::close(fd);
  EXPECT_TRUE(fs::exists(tmp_ / "root/a/b/c/x"));
  for (const char* d : {"root/a", "root/a/b", "root/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat((tmp_ / d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }

  struct Case {
    const char* dir;
    int wantErr;
  };
  const Case cases[] = {
      {"a/b", 0},  // exists already
      {"", 0},
      {"linkdir/x", ELOOP},
      {"abs/x", ELOOP},
      {"real/f/x", ENOTDIR},
      {"a/../../x", EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const int got = MakeDirsBeneath(root_, c.dir);
    if (c.wantErr == 0) {
      EXPECT_GE(got, 0) << strerror(-got);
    } else {
      EXPECT_EQ(got, -c.wantErr) << (got < 0 ? strerror(-got) : "made");
    }
    if (got >= 0) ::close(got);
  }
  EXPECT_FALSE(fs::exists(tmp_ / "outside/x"));
  EXPECT_FALSE(fs::exists(tmp_ / "root/real/x"));
}

}  // namespace
}  // namespace file
