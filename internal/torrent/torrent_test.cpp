#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/console.hpp"
#include "internal/torrent/parser.hpp"

namespace torrent {
namespace {

// Bencode writers for fixtures; keys stay in the order given.
std::string bs(std::string_view s) { return fmt::format("{}:{}", s.size(), s); }
std::string bi(int64_t i) { return fmt::format("i{}e", i); }
std::string bd(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "d";
  for (const auto& [k, v] : entries) out += bs(k) + v;
  return out + "e";
}
std::string bl(const std::vector<std::string>& items) {
  std::string out = "l";
  for (const auto& v : items) out += v;
  return out + "e";
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kTwoHashes = std::string(20, 'A') + std::string(20, 'B');
// 100 bytes in pieces of 64: two hashes.
const std::string kSingleInfo = bd({{"length", bi(100)},
                                    {"name", bs("data.bin")},
                                    {"piece length", bi(64)},
                                    {"pieces", bs(kTwoHashes)}});

std::string withInfo(const std::string& info) {
  return bd({{"announce", bs("http://tracker.test/announce")}, {"info", info}});
}

std::string fileEntry(int64_t length, const std::vector<std::string>& path) {
  std::vector<std::string> parts;
  for (const auto& p : path) parts.push_back(bs(p));
  return bd({{"length", bi(length)}, {"path", bl(parts)}});
}

std::string multiInfo(const std::vector<std::string>& files, const std::string& pieces = kTwoHashes) {
  return bd({{"files", bl(files)}, {"name", bs("set")}, {"piece length", bi(64)}, {"pieces", bs(pieces)}});
}

TEST(ParseTorrent, SingleFileTorrentAndItsInfoHash) {
  auto t = ParseTorrent(bytes(withInfo(kSingleInfo)));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Announce, "http://tracker.test/announce");
  ASSERT_NE(t->Info, nullptr);
  EXPECT_EQ(t->Info->Name, "data.bin");
  EXPECT_EQ(t->Info->PieceLength, 64);
  ASSERT_EQ(t->Info->Pieces.size(), 2u);
  EXPECT_EQ(t->Info->Pieces[1][0], 'B');
  EXPECT_TRUE(t->Info->IsSingleFile());
  EXPECT_FALSE(t->Info->IsMultiFile());
  EXPECT_EQ(t->Info->GetTotalLength(), 100);
  EXPECT_FALSE(t->Comment.has_value());
  EXPECT_FALSE(t->CreationDate.has_value());
  // SHA-1 of the info value's bytes, computed independently.
  EXPECT_EQ(common::HexString(t->InfoHash), "f1a98249e11a5b73aa6c15769bd2808e3684148c");

  // Bytes after the top-level dictionary change nothing.
  auto trailing = ParseTorrent(bytes(withInfo(kSingleInfo) + "garbage"));
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->InfoHash, t->InfoHash);
}

TEST(ParseTorrent, HashesTheInfoBytesAsWritten) {
  // Unsorted keys are hashed as they stand, not re-encoded.
  const std::string unsorted = bd({{"name", bs("data.bin")},
                                   {"length", bi(100)},
                                   {"pieces", bs(kTwoHashes)},
                                   {"piece length", bi(64)}});
  auto t = ParseTorrent(bytes(withInfo(unsorted)));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(common::HexString(t->InfoHash), "78c3618de8f0cea5053bb25dc80fad3525319602");

  // A repeated info key: the hash covers the first occurrence, the model the last.
  const std::string other = bd({{"length", bi(10)}, {"name", bs("second")}, {"piece length", bi(64)},
                                {"pieces", bs(std::string(20, 'C'))}});
  auto twice = ParseTorrent(bytes(bd({{"announce", bs("http://t/a")}, {"info", kSingleInfo}, {"info", other}})));
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_EQ(common::HexString(twice->InfoHash), "f1a98249e11a5b73aa6c15769bd2808e3684148c");
  EXPECT_EQ(twice->Info->Name, "second");

  // A key named info below the top level is stepped over.
  const std::string nestedKey = bd({{"a", bd({{"info", bi(1)}})}, {"info", bi(7)}});
  auto nested = extractRawInfoDict(bytes(nestedKey));
  ASSERT_TRUE(nested);
  EXPECT_EQ(std::string(nested->begin(), nested->end()), "i7e");
}

TEST(ParseTorrent, MultiFileTorrentWithOptionalFields) {
  const std::string data =
      bd({{"announce", bs("http://a/announce")},
          {"announce-list", bl({bl({bs("a"), bi(3), bs("b")}), bl({}), bi(4), bl({bi(5)})})},
          {"comment", bs("hello")},
          {"created by", bs("tool 1.0")},
          {"creation date", bi(1700000000)},
          {"info", multiInfo({fileEntry(60, {"dir", "x.bin"}), fileEntry(40, {".hidden"}),
                              bd({{"attr", bs("hp")}, {"length", bi(4)}, {"path", bl({bs(".pad"), bs("4")})}}),
                              bd({{"attr", bi(1)}, {"length", bi(1)}, {"path", bl({bs("odd")})}})})}});
  auto t = ParseTorrent(bytes(data));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->AnnounceList, (std::vector<std::vector<std::string>>{{"a", "b"}}));
  EXPECT_EQ(t->Comment, "hello");
  EXPECT_EQ(t->CreatedBy, "tool 1.0");
  EXPECT_EQ(t->CreationDate, 1700000000);
  EXPECT_FALSE(t->Info->IsSingleFile());
  EXPECT_TRUE(t->Info->IsMultiFile());
  ASSERT_EQ(t->Info->Files.size(), 4u);
  EXPECT_EQ(t->Info->Files[0].Path, (std::vector<std::string>{"dir", "x.bin"}));
  // "attr" with "p" marks padding; any other value, or another type, none.
  EXPECT_FALSE(t->Info->Files[1].Pad);
  EXPECT_TRUE(t->Info->Files[2].Pad);
  EXPECT_FALSE(t->Info->Files[3].Pad);
  EXPECT_EQ(t->Info->GetTotalLength(), 105);

  // With both "length" and "files" the torrent is single-file and the list is never read.
  auto both = ParseTorrent(bytes(withInfo(bd({{"files", bi(9)}, {"length", bi(100)}, {"md5sum", bs("abc")},
                                              {"name", bs("n")}, {"piece length", bi(64)},
                                              {"pieces", bs(kTwoHashes)}}))));
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_TRUE(both->Info->IsSingleFile());
  EXPECT_EQ(both->Info->MD5Sum, "abc");
  EXPECT_TRUE(both->Info->Files.empty());
}

TEST(ParseTorrent, WebSeedsFromUrlList) {
  using Seeds = std::vector<std::string>;
  struct Case {
    std::string name;
    std::optional<std::string> urlList;  // the bencoded value, absent when unset
    Seeds want;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {}},
      {"a string", bs("http://mirror.test/data.bin"), {"http://mirror.test/data.bin"}},
      {"a string of another scheme", bs("ftp://mirror.test/data.bin"), {}},
      {"a list: http and https kept in order, each once",
       bl({bs("https://b.test/"), bs("ftp://x.test/"), bi(3), bs(""), bs("HTTP://A.test/d"), bl({bs("http://n/")}),
           bs("https://b.test/"), bs("http:/"), bs("http://")}),
       {"https://b.test/", "HTTP://A.test/d"}},
      {"a wrong type: an integer", bi(7), {}},
      {"a wrong type: a dictionary", bd({{"http://a/", bs("http://a/")}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> top = {{"announce", bs("http://t/a")}, {"info", kSingleInfo}};
    if (c.urlList) top.emplace_back("url-list", *c.urlList);
    auto t = ParseTorrent(bytes(bd(top)));
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->WebSeeds, c.want);
  }
}

TEST(ParseTorrent, NoTrackerTakenOnlyWithWebSeedsWhenAllowed) {
  struct Case {
    const char* name;
    bool webSeeds;
    bool allowed;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"web seeds, allowed", true, true, true},
      {"web seeds, not allowed", true, false, false},
      {"no web seed, allowed", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> top = {{"info", kSingleInfo}};
    // An address of another scheme is no web seed.
    top.emplace_back("url-list", bs(c.webSeeds ? "http://mirror.test/" : "ftp://mirror.test/"));
    auto t = ParseTorrent(bytes(bd(top)), {.WebSeedsWithoutTracker = c.allowed});
    if (c.taken) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_TRUE(t->Trackers().empty());
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), "torrent validation failed: no announce URLs provided");
    }
  }
}

TEST(ParseTorrent, RejectsBadMetainfoWithTheWholeChain) {
  const std::string structure = "failed to parse torrent structure: failed to parse info dictionary: ";
  const std::string inFile = structure + "failed to parse file: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "failed to decode bencode: unexpected end of Data"},
      {"le", "torrent file is not a dictionary"},
      {bd({{"announce", bs("http://t/a")}}), "failed to extract info dictionary: info dictionary not found"},
      {withInfo(bi(5)), "failed to parse torrent structure: info is not a dictionary"},
      {withInfo(bd({{"piece length", bi(64)}, {"pieces", bs(kTwoHashes)}})),
       structure + "missing or invalid name field"},
      {withInfo(bd({{"name", bs("n")}, {"piece length", bs("64")}})),
       structure + "missing or invalid piece length field"},
      {withInfo(bd({{"name", bs("n")}, {"piece length", bi(64)}})), structure + "missing or invalid pieces field"},
      {withInfo(bd({{"meta version", bi(2)}, {"name", bs("n")}, {"piece length", bi(64)}})),
       structure + "a BitTorrent v2-only torrent (meta version 2, no v1 pieces field) is not supported"},
      {withInfo(bd({{"length", bi(1)}, {"name", bs("n")}, {"piece length", bi(64)}, {"pieces", bs(std::string(30, 'x'))}})),
       structure + "invalid pieces length: must be multiple of 20"},
      {withInfo(bd({{"length", bs("100")}, {"name", bs("n")}, {"piece length", bi(64)}, {"pieces", bs(kTwoHashes)}})),
       structure + "torrent must have either 'length' or 'files' field"},
      {withInfo(multiInfo({bi(1)})), structure + "invalid file entry"},
      {withInfo(multiInfo({bd({{"path", bl({bs("a")})}})})), inFile + "missing or invalid file length"},
      {withInfo(multiInfo({bd({{"length", bi(1)}, {"path", bs("a")}})})), inFile + "missing or invalid file path"},
      {withInfo(multiInfo({bd({{"length", bi(1)}, {"path", bl({bs("a"), bi(2)})}})})), inFile + "invalid path component"},
      {withInfo(multiInfo({fileEntry(100, {".."})})), inFile + "invalid file path: invalid path component: .."},
      {withInfo(multiInfo({fileEntry(100, {})})), inFile + "invalid file path: file path cannot be empty"},
      // Validation runs last, after the hash.
      {bd({{"info", kSingleInfo}}), "torrent validation failed: no announce URLs provided"},
      {withInfo(multiInfo({})), "torrent validation failed: torrent must specify either length or files"},
      {withInfo(bd({{"length", bi(100)}, {"name", bs("n")}, {"piece length", bi(64)}, {"pieces", bs("")}})),
       "torrent validation failed: no piece hashes provided"},
      {withInfo(bd({{"length", bi(-1)}, {"name", bs("n")}, {"piece length", bi(64)}, {"pieces", bs(kTwoHashes)}})),
       "torrent validation failed: length cannot be negative: -1"},
      {withInfo(multiInfo({fileEntry(200, {"a"}), fileEntry(-100, {"b"})})),
       "torrent validation failed: file 1 length cannot be negative: -100"},
      {withInfo(multiInfo({fileEntry(INT64_MAX, {"a"}), fileEntry(1, {"b"})})),
       "torrent validation failed: total length of files exceeds 9223372036854775807 bytes"},
      {withInfo(multiInfo({fileEntry(129, {"a"})})),
       "torrent validation failed: torrent has 2 piece hashes but its 129 bytes in pieces of 64 need 3"},
      {withInfo(multiInfo({fileEntry(64, {"a"})})),
       "torrent validation failed: torrent has 2 piece hashes but its 64 bytes in pieces of 64 need 1"},
      // 2 TiB in two 1 TiB pieces: a single piece buffer could never be allocated.
      {withInfo(bd({{"length", bi(int64_t{1} << 41)}, {"name", bs("n")}, {"piece length", bi(int64_t{1} << 40)},
                    {"pieces", bs(kTwoHashes)}})),
       "torrent validation failed: piece length 1099511627776 exceeds the limit of 268435456 bytes"},
      // Each of these would write outside the torrent's folder or mix two files' bytes.
      {withInfo(multiInfo({fileEntry(50, {"x/../../../escape"}), fileEntry(50, {"b"})})),
       inFile + "invalid file path: path component contains a slash: x/../../../escape"},
      {withInfo(bd({{"length", bi(100)}, {"name", bs("..")}, {"piece length", bi(64)}, {"pieces", bs(kTwoHashes)}})),
       "torrent validation failed: invalid torrent name: .."},
      {withInfo(multiInfo({fileEntry(50, {"t", "a"}), fileEntry(50, {"t", "a"})})),
       "torrent validation failed: files 0 and 1 have the same path: t/a"},
      {withInfo(multiInfo({fileEntry(50, {"a"}), fileEntry(50, {"a", "b"})})),
       "torrent validation failed: file 1 path a/b lies inside file 0 path a"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto t = ParseTorrent(bytes(input));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), want);
  }

  // The %w prefixes keep their cause inspectable.
  auto nested = ParseTorrent(bytes(withInfo(multiInfo({fileEntry(100, {"a:b"})}))));
  ASSERT_FALSE(nested);
  const common::Error* innermost = &nested.error();
  int depth = 0;
  while (innermost->Cause() != nullptr) {
    innermost = innermost->Cause();
    ++depth;
  }
  EXPECT_EQ(depth, 4);
  EXPECT_EQ(innermost->Message(), "invalid characters in path component: a:b");
}

TEST(Validate, RulesInOrder) {
  auto info = [] {
    Info i;
    i.Name = "n";
    i.PieceLength = 64;
    i.Pieces.resize(2);
    i.Length = 100;
    return i;
  };
  struct Case {
    const char* name;
    std::function<void(Torrent&, Info&)> change;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Torrent&, Info&) {}, ""},
      {"announce list only", [](Torrent& t, Info&) { t.Announce.clear(); t.AnnounceList = {{"udp://x"}}; }, ""},
      {"no announce beats a bad info",
       [](Torrent& t, Info& i) { t.Announce.clear(); i.Name.clear(); }, "no announce URLs provided"},
      {"empty name", [](Torrent&, Info& i) { i.Name.clear(); }, "torrent name cannot be empty"},
      {"zero piece length", [](Torrent&, Info& i) { i.PieceLength = 0; }, "piece length must be positive"},
      {"negative piece length", [](Torrent&, Info& i) { i.PieceLength = -1; }, "piece length must be positive"},
      {"both forms",
       [](Torrent&, Info& i) { i.Files.push_back(File{100, {"a"}, {}}); },
       "torrent cannot be both single-file and multi-file"},
      {"neither form", [](Torrent&, Info& i) { i.Length.reset(); }, "torrent must specify either length or files"},
      {"zero length with a hash", [](Torrent&, Info& i) { i.Length = 0; i.Pieces.resize(1); },
       "torrent has 1 piece hashes but its 0 bytes in pieces of 64 need 0"},
      {"exact multiple", [](Torrent&, Info& i) { i.Length = 128; }, ""},
      {"one byte more needs a hash more", [](Torrent&, Info& i) { i.Length = 129; },
       "torrent has 2 piece hashes but its 129 bytes in pieces of 64 need 3"},
      {"huge length, huge pieces", [](Torrent&, Info& i) { i.Length = INT64_MAX; i.PieceLength = INT64_MAX / 2 + 1; },
       "piece length 4611686018427387904 exceeds the limit of 268435456 bytes"},
      {"largest piece length", [](Torrent&, Info& i) { i.PieceLength = 268435456; i.Length = 536870912; }, ""},
      {"piece length one byte over", [](Torrent&, Info& i) { i.PieceLength = 268435457; i.Length = 536870912; },
       "piece length 268435457 exceeds the limit of 268435456 bytes"},
      // The name is the first element of every output path: one name, not a path.
      {"name ...", [](Torrent&, Info& i) { i.Name = "..."; }, ""},
      {"name .", [](Torrent&, Info& i) { i.Name = "."; }, "invalid torrent name: ."},
      {"name ..", [](Torrent&, Info& i) { i.Name = ".."; }, "invalid torrent name: .."},
      {"name with a slash", [](Torrent&, Info& i) { i.Name = "../x"; }, "torrent name contains a slash: ../x"},
      {"name /", [](Torrent&, Info& i) { i.Name = "/"; }, "torrent name contains a slash: /"},
      {"name with a NUL", [](Torrent&, Info& i) { i.Name = std::string("a\0b", 3); },
       "torrent name contains a NUL byte: a\\x00b"},
      {"earlier rules first", [](Torrent&, Info& i) { i.Name = ".."; i.PieceLength = 0; }, "piece length must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Torrent t;
    t.Announce = "http://t/a";
    Info i = info();
    c.change(t, i);
    t.Info = std::make_shared<const Info>(i);
    auto st = t.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  Torrent noInfo;
  noInfo.Announce = "http://t/a";
  EXPECT_EQ(noInfo.Validate().error().Message(), "missing info dictionary");
}

TEST(Validate, FilePaths) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"a", "b.txt"}, ""},
      {{".hidden"}, ""},
      {{"a\\b"}, ""},  // a backslash is a plain byte here
      {{}, "file path cannot be empty"},
      {{"a", "", "b"}, "empty path component at index 1"},
      {{"..", "x"}, "invalid path component: .."},
      {{"a", "."}, "invalid path component: ."},
      {{"a:b"}, "invalid characters in path component: a:b"},
      {{"why?"}, "invalid characters in path component: why?"},
      {{"ok", "<x>"}, "invalid characters in path component: <x>"},
      // Bytes chosen by the file's author are shown escaped.
      {{"\x1b[2J|"}, "invalid characters in path component: \\x1b[2J|"},
      // An element is one name: a slash or a NUL byte in it would make a
      // different path on disk than the one checked.
      {{"dir/../../x"}, "path component contains a slash: dir/../../x"},
      {{"a", "x/y"}, "path component contains a slash: x/y"},
      {{std::string("a\0b", 3)}, "path component contains a NUL byte: a\\x00b"},
      {{"a/b", ".."}, "invalid path component: .."},  // the older rules come first
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(path, "/")));
    File f{1, path, {}};
    auto st = f.ValidatePath();
    if (want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), want);
    }
  }
}

TEST(Validate, NoFileSharesOrContainsAnotherFilesPath) {
  using Paths = std::vector<std::vector<std::string>>;
  const std::vector<std::pair<Paths, std::string>> cases = {
      {{{"a", "b"}, {"a", "c"}, {"ab"}, {"b", "a"}, {"a.b"}}, ""},
      {{{"t", "a"}, {"t", "a"}}, "files 0 and 1 have the same path: t/a"},
      {{{"x"}, {"y"}, {"x"}}, "files 0 and 2 have the same path: x"},
      {{{"a"}, {"a", "b"}}, "file 1 path a/b lies inside file 0 path a"},
      {{{"a", "b", "c"}, {"z"}, {"a", "b"}}, "file 0 path a/b/c lies inside file 2 path a/b"},
      // Compared element by element: "a.b" sorts between "a" and "a/b" as text.
      {{{"a"}, {"a.b"}, {"a", "b"}}, "file 2 path a/b lies inside file 0 path a"},
      {{{"\x1b[2J"}, {"\x1b[2J"}}, "files 0 and 1 have the same path: \\x1b[2J"},
  };
  for (const auto& [paths, want] : cases) {
    SCOPED_TRACE(want);
    Info info;
    info.Name = "set";
    info.PieceLength = 64;
    for (const auto& p : paths) info.Files.push_back(File{1, p, {}});
    info.Pieces.resize(1);
    auto st = info.Validate();
    if (want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), want);
    }
  }

  // A 10 MB metainfo holds this many files; a pairwise scan would take minutes.
  Info many;
  many.Name = "set";
  many.PieceLength = 1 << 20;
  many.Pieces.resize(1);
  for (int k = 0; k < 150000; ++k) {
    many.Files.push_back(File{1, {fmt::format("d{}", k % 1000), fmt::format("f{}", k)}, {}});
  }
  EXPECT_TRUE(many.Validate());
  many.Files.push_back(File{1, {"d7", "f7"}, {}});
  auto st = many.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "files 7 and 150000 have the same path: d7/f7");
}

TEST(Open, ReadsTheFileOrReportsWhy) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("torrent_test_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "x.torrent").string();
  {
    const std::string data = withInfo(kSingleInfo);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  auto t = Open(path);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(common::HexString(t->InfoHash), "f1a98249e11a5b73aa6c15769bd2808e3684148c");

  // Paths that name no metainfo file: each refused at once, none waited on.
  const std::string fifo = (dir / "fifo.torrent").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: refused by its size alone, before a byte is read.
  const std::string large = (dir / "large.torrent").string();
  const int64_t largeSize = int64_t{300} << 20;
  {
    std::FILE* f = std::fopen(large.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(::truncate(large.c_str(), largeSize), 0);
  }
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // after "failed to read torrent file: "
    int wantErrno;
  };
  const Case cases[] = {
      {"missing", (dir / "missing.torrent").string(),
       fmt::format("open {}: No such file or directory", (dir / "missing.torrent").string()), ENOENT},
      {"directory", dir.string(), fmt::format("{} is not a regular file", dir.string()), EISDIR},
      {"fifo without a writer", fifo, fifo + " is not a regular file", 0},
      {"device", "/dev/null", "/dev/null is not a regular file", 0},
      {"larger than a metainfo file can be", large,
       fmt::format("{} is {} bytes, more than a metainfo file can be", large, largeSize), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = std::async(std::launch::async, [&] { return Open(c.path); });
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Release an open waiting for a writer, so that the failure ends.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "Open blocked";
    }
    auto err = opened.get();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), "failed to read torrent file: " + c.want);
    EXPECT_EQ(err.error().Errno(), c.wantErrno);
    EXPECT_NE(err.error().Cause(), nullptr);
  }
  std::filesystem::remove_all(dir);
}

// The order trackers are tried in: "announce" first, then the tiers as
// written; an address named twice is tried once.
TEST(Trackers, AnnounceThenTiersEachOnce) {
  struct Case {
    const char* name;
    std::string announce;
    std::vector<std::vector<std::string>> tiers;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"announce only", "http://a/ann", {}, {"http://a/ann"}},
      {"announce-list only", "", {{"udp://b:1"}, {"http://c/ann"}}, {"udp://b:1", "http://c/ann"}},
      {"announce repeated in the list", "http://a/ann", {{"http://a/ann", "udp://b:1"}, {"udp://b:1"}},
       {"http://a/ann", "udp://b:1"}},
      {"tiers keep their order", "udp://z:9", {{"http://y/1", "http://x/2"}, {"http://w/3"}},
       {"udp://z:9", "http://y/1", "http://x/2", "http://w/3"}},
      {"none", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Torrent t;
    t.Announce = c.announce;
    t.AnnounceList = c.tiers;
    EXPECT_EQ(t.Trackers(), c.want);
  }
}

}  // namespace
}  // namespace torrent
