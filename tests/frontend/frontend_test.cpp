// Runs the built program in a scratch directory and checks its console
// flow up to the peer list: the stage lines, the fatal lines and exit codes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "internal/common/test_socket.hpp"
#include "internal/tracker/announce.hpp"
#include "internal/tracker/test_server.hpp"

namespace {

using tracker::testing::CompactPeer;
using tracker::testing::HTTPResponse;
using tracker::testing::TestHTTPServer;
namespace fs = std::filesystem;

std::string bs(std::string_view s) { return fmt::format("{}:{}", s.size(), s); }

// A file that cannot be opened reads as an empty string. The polling in run() relies on this,
// since it may look before the child has created its output file.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A single-file torrent of 1536 bytes in two pieces, announcing to the address.
std::string metainfo(const std::string& announce) {
  // 1536 bytes in pieces of 1024 make two pieces, 1024 and 512 bytes, hence 40 bytes of hashes:
  // two SHA-1 digests of 20 bytes. They are filler, and kInfoHashHex depends on every byte of this
  // string, so a change here needs a new hash there.
  const std::string info = "d6:lengthi1536e4:name9:mnist.zip12:piece lengthi1024e6:pieces40:" +
                           std::string(40, '\x11') + "e";
  // The announce address lies outside the info dictionary, so the info hash stays the same
  // whichever port the test server gets.
  return "d8:announce" + bs(announce) + "4:info" + info + "e";
}

// SHA-1 of the info dictionary of metainfo().
constexpr std::string_view kInfoHashHex = "46b5fd78d98d68eac971cd6a03c5c2b237061973";

// A multi-file torrent "set" of files of these lengths under these paths
// (elements joined by "/"), in pieces of 16 bytes.
std::string multiFileMetainfo(const std::string& announce,
                              const std::vector<std::pair<std::vector<std::string>, int64_t>>& files) {
  std::string list;
  int64_t total = 0;
  for (const auto& [path, length] : files) {
    std::string elements;
    for (const auto& e : path) elements += bs(e);
    list += fmt::format("d6:lengthi{}e4:pathl{}ee", length, elements);
    total += length;
  }
  const int64_t pieces = (total + 15) / 16;
  const std::string info = "d5:filesl" + list + "e4:name3:set12:piece lengthi16e6:pieces" +
                           bs(std::string(static_cast<size_t>(pieces) * 20, '\x11')) + "e";
  return "d8:announce" + bs(announce) + "4:info" + info + "e";
}

struct Outcome {
  int exitCode = -1;   // -1: killed once the wanted output appeared
  std::string out;
  std::string err;
  long maxRssKiB = 0;  // the run's peak memory
};

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running at the same time; the counter separates the
    // tests within one process.
    dir_ = fs::temp_directory_path() / fmt::format("frontend-test-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces any earlier mnist.torrent in dir_, the name the program opens when it is given no
  // arguments, so a test can call this before each of its runs.
  void writeTorrent(const std::string& announce) {
    std::ofstream(dir_ / "mnist.torrent", std::ios::binary) << metainfo(announce);
  }

  // Runs the program in dir_; once stdout holds `until` (if given) it gets
  // `sig`: SIGKILL ends it there, another signal lets it finish by itself.
  // stdoutMode: "" (a file), "full" (/dev/full) or "closed".
  Outcome run(const std::vector<std::string>& args, std::string until = "", int sig = SIGKILL,
              const std::string& stdoutMode = "") {
    const fs::path outPath = dir_ / ".stdout", errPath = dir_ / ".stderr";
    // A run before this one in dir_ must not be read as this one's output.
    fs::remove(outPath);
    fs::remove(errPath);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(120);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (stdoutMode == "full") ::dup2(::open("/dev/full", O_WRONLY), 1);
      if (stdoutMode == "closed") ::close(1);
      if (stdoutMode == "stalled") {
        // A pipe already full, whose reader (this process, as the program)
        // never reads.
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(122);
        (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        const std::string fill(static_cast<std::size_t>(::fcntl(fds[1], F_GETPIPE_SZ)), 'x');
        if (::write(fds[1], fill.data(), fill.size()) != static_cast<ssize_t>(fill.size())) ::_exit(123);
        ::dup2(fds[1], 1);
      }
      std::vector<char*> argv = {const_cast<char*>(TORRENT_DOWNLOAD_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TORRENT_DOWNLOAD_BIN, argv.data());
      ::_exit(121);
    }
    Outcome r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      int status = 0;
      struct rusage usage {};
      if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.maxRssKiB = usage.ru_maxrss;
        break;
      }
      if (!until.empty() && sig != SIGKILL && readAll(outPath).find(until) != std::string::npos) {
        ::kill(pid, sig);
        until.clear();
        continue;
      }
      if ((!until.empty() && readAll(outPath).find(until) != std::string::npos) ||
          std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.out = readAll(outPath);
    r.err = readAll(errPath);
    return r;
  }

  fs::path dir_;
  // Static because googletest makes a new fixture object for each test; an ordinary member would
  // start at 0 every time and give the same directory name.
  static inline int counter_ = 0;
};

// What step 1 prints for metainfo(): 1536 bytes is 1.5 KB. The announce line is left out because
// it varies with the server's port.
const std::string kStep1 =
    "🔍 STEP 1: Parsing torrent file...\n"
    "✅ Torrent parsed successfully\n"
    "   📁 Name: mnist.zip\n"
    "   💾 Size: 1.5 KB\n"
    "   🧩 Pieces: 2\n";

// Expected standard output up to and including the step 4 heading. The peer ID line shows eight
// bytes in hex, the part that is the same in every run, so it can be a constant although the rest
// of the id is random.
std::string throughStep3(const std::string& announce, const std::string& outputDir) {
  return kStep1 + fmt::format("    Announce URL: {}\n", announce) +
         "\n🔍 STEP 2: Creating output directory...\n" +
         fmt::format("✅ Output directory ready: {}\n", outputDir) +
         "\n🔍 STEP 3: Generating peer ID...\n"
         "✅ Peer ID generated: 2d5157303130302d\n"
         "\n🔍 STEP 4: Contacting tracker...\n";
}

// The line after a fatal one where too few peers ended a run without --fast.
const std::string kFastHint = "💡 Run again with --fast to ask the trackers for more peers, and to ask them again";

// "YYYY/MM/DD HH:MM:SS message\n" and nothing else.
void expectFatal(const Outcome& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1);
  const std::string_view form = "dddd/dd/dd dd:dd:dd ";
  // The size check must stop the helper here, because the loop indexes r.err up to the 20
  // characters of the form. An ASSERT returns only from this function; the calling test goes on.
  ASSERT_GE(r.err.size(), form.size()) << r.err;
  for (size_t i = 0; i < form.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold for the bytes of an emoji.
    const bool ok = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(r.err[i])) != 0 : r.err[i] == form[i];
    EXPECT_TRUE(ok) << "not a dated line: " << r.err;
  }
  // Compares all that follows the 20-character date, so a second line on standard error fails the
  // check as well.
  EXPECT_EQ(r.err.substr(form.size()), message + "\n");
}

TEST_F(FrontEnd, MissingTorrentFileIsFatalBeforeStep2) {
  const Outcome r = run({});
  EXPECT_EQ(r.out, "🔍 STEP 1: Parsing torrent file...\n");
  expectFatal(r, "❌ Failed to parse torrent: failed to read torrent file: open mnist.torrent: No such file or directory");
}

TEST_F(FrontEnd, InvalidTorrentIsFatal) {
  // Well-formed bencode with an announce value of "x" but no info key, so the failure comes from
  // the missing dictionary and not from the syntax.
  std::ofstream(dir_ / "mnist.torrent") << "d8:announce1:xe";
  const Outcome r = run({});
  expectFatal(r, "❌ Failed to parse torrent: failed to extract info dictionary: info dictionary not found");
}

TEST_F(FrontEnd, OutputDirectoryChoiceAndTrackerErrors) {
  TestHTTPServer server([](const std::string& target) {
    if (target.starts_with("/none")) return HTTPResponse(200, "d8:intervali60e5:peers0:e");
    if (target.starts_with("/refused")) return HTTPResponse(200, "d14:failure reason6:deniede");
    return HTTPResponse(404, "no such tracker");
  });
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    std::string outputDir;  // as made
    std::string fatal;
    std::string printed = outputDir;  // where it differs from the name
    std::string credentials = "";     // in the tracker's address, before its host
    std::string shown = "";           // the same as the log shows them
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, "/gone", "./downloads", "❌ Failed to get peers from tracker: tracker returned status 404"},
      {"first argument ignored", {"ignored"}, "/none", "./downloads", "❌ No peers available from tracker\n" + kFastHint},
      {"second argument, missing parents made; the tracker's reason", {"x", "out/a/b", "extra"}, "/refused",
       "out/a/b", "❌ No peers available from tracker: denied\n" + kFastHint},
      // A name that would break the line or drive the terminal.
      {"a name with a line break and an escape", {"x", "out\n\x1b[2Jé"}, "/none", "out\n\x1b[2Jé",
       "❌ No peers available from tracker\n" + kFastHint, "out\\x0a\\x1b[2Jé"},
      // A password in the tracker's address is never shown.
      {"a tracker's address with a password", {}, "/none", "./downloads",
       "❌ No peers available from tracker\n" + kFastHint, "./downloads", "alice:s3cret@", "alice:***@"},
  };
  const auto withCredentials = [&](const std::string& path, const std::string& credentials) {
    std::string url = server.URL(path);
    return url.insert(url.find("://") + 3, credentials);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTorrent(withCredentials(c.path, c.credentials));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.out, throughStep3(withCredentials(c.path, c.shown), c.printed));
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    expectFatal(r, c.fatal);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / c.outputDir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
  }
}

TEST_F(FrontEnd, OutputDirectoryThatCannotBeMadeIsFatal) {
  writeTorrent("http://127.0.0.1:1/announce");
  std::ofstream(dir_ / "blocker") << "x";
  struct Case {
    const char* name;
    std::string dir;
    std::string fatal;
  };
  const Case cases[] = {
      {"a file in its path", "blocker/sub", "❌ Failed to create output directory: mkdir blocker: Not a directory"},
      {"empty", "", "❌ Failed to create output directory: the output directory argument is empty"},
      {"a file in its path, named with a line break", "block\ner/sub",
       "❌ Failed to create output directory: mkdir block\\x0aer: Not a directory"},
      {"a symbolic link to a missing path", "dangling",
       "❌ Failed to create output directory: mkdir dangling: a symbolic link that leads nowhere (No such file or "
       "directory)"},
      {"a symbolic link that loops, below", "loop/sub",
       "❌ Failed to create output directory: mkdir loop: a symbolic link that leads nowhere (Too many levels of "
       "symbolic links)"},
  };
  std::ofstream(dir_ / "block\ner") << "x";
  fs::create_symlink("missing", dir_ / "dangling");
  fs::create_symlink("loop", dir_ / "loop");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run({"x", c.dir});
    EXPECT_EQ(r.out,
              kStep1 + "    Announce URL: http://127.0.0.1:1/announce\n\n🔍 STEP 2: Creating output directory...\n");
    expectFatal(r, c.fatal);
  }
}

TEST_F(FrontEnd, GoodRunListsEveryPeer) {
  std::string peers;
  // Different ports make each line of the list unique, so a lost, repeated or reordered peer shows
  // up. The request checked below asks for 10, yet all 60 must be listed.
  for (int i = 1; i <= 60; ++i) peers += CompactPeer(127, 0, 0, 1, static_cast<uint16_t>(i));
  // The handler holds `peers` by reference. Declared before the server, the string outlives it.
  TestHTTPServer server([&](const std::string&) {
    return HTTPResponse(200, "d8:intervali60e5:peers" + bs(peers) + "e");
  });
  const std::string announce = server.URL("/announce");
  writeTorrent(announce);
  // Later stages dial these peers; only the flow up to the peer list is checked here.
  const Outcome r = run({"x", "out"}, "   Peer 60: 127.0.0.1:60\n");
  std::string want = throughStep3(announce, "out") + "✅ Got 60 peers from tracker\n";
  for (int i = 1; i <= 60; ++i) want += fmt::format("   Peer {}: 127.0.0.1:{}\n", i, i);
  // The program is killed some time after the last peer line, so its output may run past `want`;
  // only the prefix is compared.
  ASSERT_GE(r.out.size(), want.size()) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, want.size()), want);

  // One announce, with the program's own id and the fixed settings.
  const auto targets = server.Targets();
  ASSERT_EQ(targets.size(), 1u);
  std::string infoHash;
  // Each pair of hex digits becomes one byte, "46" giving 0x46, so 40 digits make the 20 raw bytes
  // that formEscape then encodes.
  for (size_t i = 0; i < kInfoHashHex.size(); i += 2) {
    infoHash.push_back(static_cast<char>(std::stoi(std::string(kInfoHashHex.substr(i, 2)), nullptr, 16)));
  }
  // Parameters are compared as one string, so their order counts. `left` is the full 1536 bytes as
  // nothing is on disk, and the head stops after the fixed start of the peer id.
  const std::string head = "/announce?compact=1&downloaded=0&event=started&info_hash=" +
                           tracker::formEscape(infoHash) + "&left=1536&numwant=10&peer_id=-QW0100-";
  const std::string tail = "&port=6881&uploaded=0";
  const std::string& target = targets[0];
  // Strictly greater, so the random part is not empty and the length subtracted below cannot wrap
  // around.
  ASSERT_GT(target.size(), head.size() + tail.size()) << target;
  EXPECT_EQ(target.substr(0, head.size()), head);
  EXPECT_TRUE(target.ends_with(tail)) << target;
  // The 12 random bytes of the id, escaped.
  const std::string randomPart = target.substr(head.size(), target.size() - head.size() - tail.size());
  // Only the absence of a bare '&' is checked, which would mean another parameter in between. The
  // length is not fixed, since a byte takes one character or, escaped, three.
  EXPECT_EQ(randomPart.find('&'), std::string::npos) << target;
}

// How many peers the announce asks for: 10 by default whatever --peers says;
// with --fast as many as may be connected (N + 10), at least 50. Only a run
// without --fast is told that --fast would find more.
TEST_F(FrontEnd, PeersWantedFollowTheOptions) {
  // Asked again at once: with --fast a run that gets no peer ends after
  // three more answers.
  TestHTTPServer server(
      [](const std::string&) { return HTTPResponse(200, "d8:intervali60e12:min intervali1e5:peers0:e"); });
  writeTorrent(server.URL("/announce"));
  struct Case {
    std::vector<std::string> args;
    std::string numwant;
    bool hint;
  };
  const std::vector<Case> cases = {
      {{}, "&numwant=10&", true},
      {{"-p", "20"}, "&numwant=10&", true},
      {{"--fast"}, "&numwant=60&", false},
      {{"-f", "-p", "3"}, "&numwant=50&", false},
      {{"-f", "--peers", "200"}, "&numwant=210&", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"x", "out"});
    const size_t announces = server.Targets().size();
    const Outcome r = run(args);
    expectFatal(r, "❌ No peers available from tracker" + (c.hint ? "\n" + kFastHint : ""));
    const auto targets = server.Targets();
    ASSERT_GT(targets.size(), announces);
    EXPECT_NE(targets[announces].find(c.numwant), std::string::npos) << targets[announces];
  }
}

// A remote on [::1] or 127.0.0.1 that completes the handshake for
// metainfo() and then stays silent.
class HandshakeOnly {
 public:
  explicit HandshakeOnly(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      len = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a4;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(addr).sin_port);
    thread_ = std::thread([this] {
      conn_ = ::accept(fd_, nullptr, nullptr);
      if (conn_ < 0) return;
      char hs[68];
      for (size_t got = 0; got < sizeof hs;) {
        const ssize_t r = ::recv(conn_, hs + got, sizeof hs - got, 0);
        if (r <= 0) return;
        got += static_cast<size_t>(r);
      }
      std::memcpy(hs + 48, "-XX0001-handshakeonl", 20);
      (void)!::send(conn_, hs, sizeof hs, MSG_NOSIGNAL);
    });
  }
  ~HandshakeOnly() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (conn_ >= 0) ::close(conn_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1, conn_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// An IPv6 peer is listed and dialled as [address]:port; once connected the flow moves on
// to monitoring, where an interrupt, a termination or a hang-up (the
// terminal closed) stops it the same way, with status 0.
TEST_F(FrontEnd, IPv6PeerIsDialledAndSignalsEndCleanly) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::remove_all(dir_ / "out");  // each run starts afresh
    HandshakeOnly seeder(AF_INET6);
    const std::string peers = "ld2:ip3:::14:porti" + std::to_string(seeder.Port()) + "eee";
    TestHTTPServer server([&](const std::string&) { return HTTPResponse(200, "d8:intervali60e5:peers" + peers + "e"); });
    writeTorrent(server.URL("/announce"));
    const Outcome r = run({"x", "out"}, "   🛑 Press Ctrl+C to stop\n\n", sig);
    const std::string addr = fmt::format("[::1]:{}", seeder.Port());
    EXPECT_NE(r.out.find("   Peer 1: " + addr + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   🚀 Attempting 1 peers in parallel (timeout: 10s)...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   ✅ Connected to " + addr + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("✅ Connected to 1 peers successfully\n\n🔍 STEP 7: Starting download monitoring...\n"),
              std::string::npos) << r.out;
    // Handler lines of the coordinator may fall between these two.
    const size_t shutdown = r.out.find("\n🛑 Shutdown signal received. Stopping downloader...\n");
    ASSERT_NE(shutdown, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Downloader stopped. Exiting.\n"
                         "💡 Run again with --continue to fetch only the missing pieces\n",
                         shutdown),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.exitCode, 0);
  }
}

// With --fast a run whose one peer leaves connections free asks the tracker
// again, a regular announce, once its min interval has passed; a signal
// still ends the run at once, as without --fast.
TEST_F(FrontEnd, FastAsksAgainAndStopsOnSignal) {
  HandshakeOnly seeder;
  const std::string peers = CompactPeer(127, 0, 0, 1, seeder.Port());
  TestHTTPServer server([&](const std::string&) {
    return HTTPResponse(200, "d8:intervali60e12:min intervali1e5:peers" + bs(peers) + "e");
  });
  writeTorrent(server.URL("/announce"));
  const Outcome r = run({"--fast", "x", "out"}, "   📡 Asked the tracker again: 1 peers listed\n", SIGINT);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Downloader stopped. Exiting.\n💡 Run again with --continue to fetch only the missing pieces\n"),
            std::string::npos) << r.out;
  const auto targets = server.Targets();
  ASSERT_GE(targets.size(), 2u);
  EXPECT_NE(targets[0].find("&event=started&"), std::string::npos) << targets[0];
  EXPECT_EQ(targets[1].find("event="), std::string::npos) << targets[1];
  EXPECT_NE(targets[1].find("&numwant=60&"), std::string::npos) << targets[1];
}

TEST_F(FrontEnd, NoPeerReachableIsFatal) {
  // Two addresses: one listed twice is dialled once.
  const std::string peers = CompactPeer(127, 0, 0, 1, 1) + CompactPeer(127, 0, 0, 2, 1);
  TestHTTPServer server([&](const std::string&) {
    return HTTPResponse(200, "d8:intervali60e5:peers" + bs(peers) + "e");
  });
  writeTorrent(server.URL("/announce"));
  const Outcome r = run({"x", "out"});
  EXPECT_NE(r.out.find("   🚀 Attempting 2 peers in parallel (timeout: 10s)...\n"
                       "   ❌ 127.0.0."),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   ❌ 127.0.0.1:1: failed to connect to peer 127.0.0.1:1: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("⏰"), std::string::npos) << r.out;
  expectFatal(r, "❌ Could not connect to any peers. Try a different network or VPN.\n" + kFastHint);
}

// With --fast a tracker that lists far more than it was asked for has only
// the first thousand addresses dialled, not all 1500.
TEST_F(FrontEnd, FastDialsABoundedShareOfAHugeList) {
  std::string peers;
  auto address = [](int i) { return fmt::format("127.0.{}.{}:1", i / 256, i % 256); };
  for (int i = 1; i <= 1500; ++i) {
    peers += CompactPeer(127, 0, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256), 1);
  }
  // Asked again at once: with no peer the run waits for three more answers,
  // each listing no address it has not dialled, before it ends.
  TestHTTPServer server([&](const std::string&) {
    return HTTPResponse(200, "d8:intervali60e12:min intervali1e5:peers" + bs(peers) + "e");
  });
  writeTorrent(server.URL("/announce"));
  const Outcome r = run({"--fast", "x", "out"});
  EXPECT_NE(r.out.find("   Peer 1500: " + address(1500) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("❌ " + address(1000) + ": failed to connect"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("❌ " + address(1001) + ": failed to connect"), std::string::npos) << r.out;
  expectFatal(r, "❌ Could not connect to any peers. Try a different network or VPN.");
}

// Standard output that cannot be written (a full device, closed, or a pipe
// nobody reads) does not end the program, nor hold its exit: it runs on to
// its real outcome, told on stderr.
TEST_F(FrontEnd, UnwritableStandardOutputDoesNotEndTheRun) {
  const std::string peers = CompactPeer(127, 0, 0, 1, 1);
  TestHTTPServer server([&](const std::string&) {
    return HTTPResponse(200, "d8:intervali60e5:peers" + bs(peers) + "e");
  });
  writeTorrent(server.URL("/announce"));
  for (const std::string mode : {"full", "closed", "stalled"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(dir_ / "out");  // each run starts afresh
    const Outcome r = run({"x", "out"}, "", SIGKILL, mode);
    EXPECT_EQ(r.out, "");
    expectFatal(r, "❌ Could not connect to any peers. Try a different network or VPN.\n" + kFastHint);
  }
}

// Beyond the invocations above: the metainfo named by its path, the usage and
// the version, and command lines that cannot be used (status 2, one line on
// standard error, nothing on standard output).
TEST_F(FrontEnd, CommandLine) {
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "any name.torrent", std::ios::binary) << metainfo("http://127.0.0.1:1/announce");
  std::ofstream(dir_ / "elsewhere" / "two.torrent", std::ios::binary)
      << multiFileMetainfo("http://127.0.0.1:1/announce", {{{"a"}, 10}, {{"b"}, 10}});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exitCode;
    std::string outStart;  // what standard output begins with
    std::string err;       // all of standard error; for status 1, the fatal message
  };
  const std::string usage = "Usage: torrent-download [OPTIONS] [TORRENT] [DIR]";
  const std::vector<Case> cases = {
      {"--help", {"--help"}, 0, "Downloads the content of a torrent", ""},
      {"-h, among arguments", {"x", "-h", "out"}, 0, "Downloads the content of a torrent", ""},
      {"--version", {"--version"}, 0, "torrent-download " TORRENT_DOWNLOAD_VERSION "\n", ""},
      {"unknown long option", {"--bogus", "x"}, 2, "",
       "torrent-download: unknown option --bogus (see torrent-download --help)\n"},
      {"unknown short option", {"x", "out", "-z"}, 2, "",
       "torrent-download: unknown option -z (see torrent-download --help)\n"},
      {"magnet link", {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}, 2, "",
       "torrent-download: magnet links are not supported: give the path of a .torrent file\n"},
      {"--peers below its range", {"--peers", "0"}, 2, "",
       "torrent-download: --peers takes a number from 1 to 200, not 0 (see torrent-download --help)\n"},
      {"-p above its range, with --fast", {"-f", "-p", "201", "x"}, 2, "",
       "torrent-download: --peers takes a number from 1 to 200, not 201 (see torrent-download --help)\n"},
      {"--peers negative", {"--peers=-3"}, 2, "",
       "torrent-download: --peers takes a number from 1 to 200, not -3 (see torrent-download --help)\n"},
      {"--peers beyond any integer", {"-p", "99999999999999999999"}, 2, "",
       "torrent-download: --peers takes a number from 1 to 200, not 99999999999999999999 (see torrent-download "
       "--help)\n"},
      {"--peers not a number", {"--peers", "many"}, 2, "",
       "torrent-download: --peers takes a number from 1 to 200, not \"many\" (see torrent-download --help)\n"},
      {"--peers with a tail", {"-p", "5x"}, 2, "",
       "torrent-download: --peers takes a number from 1 to 200, not \"5x\" (see torrent-download --help)\n"},
      {"--peers without its value", {"x", "--peers"}, 2, "",
       "torrent-download: --peers: 1 required N missing (see torrent-download --help)\n"},
      {"--peers at its low bound", {"-p", "1", "x"}, 1, "🔍 STEP 1: Parsing torrent file...\n",
       "❌ Failed to parse torrent: "},
      {"--peers at its high bound, the last one given", {"-p", "0", "--fast", "--peers=200", "x"}, 1,
       "🔍 STEP 1: Parsing torrent file...\n", "❌ Failed to parse torrent: "},
      {"a torrent by its path", {"elsewhere/any name.torrent", "out"}, 1, kStep1, "❌ Failed to get peers from tracker: "},
      {"a missing torrent names it", {"elsewhere/missing.torrent"}, 1, "🔍 STEP 1: Parsing torrent file...\n",
       "❌ Failed to parse torrent: failed to read torrent file: open elsewhere/missing.torrent: No such file or "
       "directory"},
      {"--select names no file", {"elsewhere/two.torrent", "--select", " "}, 2, "",
       "torrent-download: --select names no file (see torrent-download --help)\n"},
      {"--select past the last file", {"-s", "1,3", "elsewhere/two.torrent"}, 2, "",
       "torrent-download: --select names file 3, but the torrent has 2 files (see torrent-download --help)\n"},
      {"--select file 0", {"elsewhere/two.torrent", "--select=0", "out"}, 2, "",
       "torrent-download: --select names file 0, but the torrent has 2 files (see torrent-download --help)\n"},
      {"--select malformed", {"elsewhere/two.torrent", "-s", "1;2"}, 2, "",
       "torrent-download: --select takes file numbers such as 2 or 1,3-5, not \"1;2\" (see torrent-download "
       "--help)\n"},
      {"--select without its value", {"x", "--select"}, 2, "",
       "torrent-download: --select: 1 required LIST missing (see torrent-download --help)\n"},
      {"--list with --select", {"elsewhere/two.torrent", "--list", "-s", "1"}, 2, "",
       "torrent-download: --list does not go with --select: it only prints the files (see torrent-download "
       "--help)\n"},
      {"--continue with --list, either order", {"-c", "elsewhere/two.torrent", "-l"}, 2, "",
       "torrent-download: --list does not go with --continue: it only prints the files (see torrent-download "
       "--help)\n"},
      {"--select of an unreadable torrent", {"elsewhere/missing.torrent", "-s", "9"}, 1,
       "🔍 STEP 1: Parsing torrent file...\n", "❌ Failed to parse torrent: failed to read torrent file: "},
      {"after --, an argument that looks like an option", {"--", "-odd", "out"}, 1,
       "🔍 STEP 1: Parsing torrent file...\n",
       "❌ Failed to parse torrent: "},
  };
  std::ofstream(dir_ / "mnist.torrent") << "not a torrent";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(c.outStart)) << r.out;
    if (c.name.starts_with("-h") || c.name == "--help") {
      EXPECT_NE(r.out.find(usage), std::string::npos) << r.out;
      for (const char* option : {"-f,--fast", "-p,--peers N", "1 to 200 (default: 5, or 50 with --fast)", "-l,--list",
                                 "-s,--select LIST"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option << "\n" << r.out;
      }
    }
    if (c.exitCode == 1) {
      EXPECT_TRUE(r.err.find(c.err) != std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.exitCode == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// A torrent that names several trackers: each is tried in order, "announce"
// then the tiers, each address once, until one gives peers; each failure is
// one line. When none gives peers, the fatal line gives every reason.
TEST_F(FrontEnd, TrackersTriedInOrderUntilOneGivesPeers) {
  TestHTTPServer server([](const std::string& target) {
    if (target.starts_with("/none")) return HTTPResponse(200, "d8:intervali60e5:peers0:e");
    if (target.starts_with("/good")) return HTTPResponse(200, "d8:intervali60e5:peers" + bs(CompactPeer(127, 0, 0, 1, 1)) + "e");
    return HTTPResponse(404, "no such tracker");
  });
  const std::string refused = "http://127.0.0.1:1/announce";
  const auto write = [&](const std::vector<std::string>& lastTier) {
    std::string tiers = "l" + ("l" + bs(refused) + bs("ftp://x/announce") + "e") +
                        ("l" + bs(server.URL("/gone")) + bs(refused) + bs(server.URL("/none")) + "e") + "l";
    for (const auto& url : lastTier) tiers += bs(url);
    tiers += "ee";
    const std::string info = "d6:lengthi1536e4:name9:mnist.zip12:piece lengthi1024e6:pieces40:" +
                             std::string(40, '\x11') + "e";
    std::ofstream(dir_ / "mnist.torrent", std::ios::binary)
        << "d8:announce" + bs(refused) + "13:announce-list" + tiers + "4:info" + info + "e";
  };
  const std::string failures = fmt::format(
      "   ⚠️ Tracker ftp://x/announce: unsupported tracker scheme: ftp\n"
      "   ⚠️ Tracker {}: tracker returned status 404\n"
      "   ⚠️ Tracker {}: no peers\n",
      server.URL("/gone"), server.URL("/none"));

  write({server.URL("/good")});
  Outcome r = run({"x", "out"}, "   Peer 1: 127.0.0.1:1\n");
  EXPECT_NE(r.out.find("    Announce URL: " + refused + "\n    Trackers: 5 (tried in order until one gives peers)\n"),
            std::string::npos) << r.out;
  const std::string refusedLine = "\n🔍 STEP 4: Contacting tracker...\n   ⚠️ Tracker " + refused + ": tracker request failed: ";
  const size_t at = r.out.find(refusedLine);
  ASSERT_NE(at, std::string::npos) << r.out;
  const size_t next = r.out.find('\n', at + refusedLine.size());
  const std::string rest = failures + "✅ Got 1 peers from tracker\n";
  EXPECT_EQ(r.out.substr(next + 1, rest.size()), rest) << r.out;
  EXPECT_EQ(server.Targets().size(), 3u);

  write({});
  fs::remove_all(dir_ / "out");  // the first run may have made its file
  r = run({"x", "out"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("❌ Failed to get peers from tracker: none of the 4 trackers gave peers: " + refused +
                       ": tracker request failed: "),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find(fmt::format("; ftp://x/announce: unsupported tracker scheme: ftp; {}: tracker returned status "
                                   "404; {}: no peers\n",
                                   server.URL("/gone"), server.URL("/none"))),
            std::string::npos) << r.err;
}

// With --continue what is on disk counts: a complete set ends the run before
// any tracker is asked; otherwise only what is missing is announced as left,
// and a file of the wrong length is set to its length.
TEST_F(FrontEnd, ContinueChecksWhatIsOnDisk) {
  std::string content(1536, '\0');
  // A varied pattern, 3, 10, 17 and so on modulo 256, so a file filled with zeros cannot pass as
  // the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  std::string hashes;
  // The second piece is hashed over its real 512 bytes, not padded to the piece length.
  for (const auto& [at, len] : {std::pair<size_t, size_t>{0, 1024}, {1024, 512}}) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(content.data() + at), len, digest);
    hashes.append(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  TestHTTPServer server([](const std::string&) {
    return HTTPResponse(200, "d8:intervali60e5:peers" + bs(CompactPeer(127, 0, 0, 1, 1)) + "e");
  });
  const std::string info = "d6:lengthi1536e4:name9:mnist.zip12:piece lengthi1024e6:pieces40:" + hashes + "e";
  std::ofstream(dir_ / "mnist.torrent", std::ios::binary)
      << "d8:announce" + bs(server.URL("/announce")) + "4:info" + info + "e";
  const fs::path file = dir_ / "out" / "mnist.zip";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;

  // No `until` is given: the run has to finish by itself, with status 0.
  Outcome r = run({"-c", "x", "out"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("✅ Found 2 of 2 pieces on disk\n\n🎉 Nothing to download: all 2 pieces are on disk in out\n"),
            std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("STEP 4"), std::string::npos) << r.out;
  EXPECT_TRUE(server.Targets().empty());
  EXPECT_EQ(readAll(file), content);

  struct Case {
    std::string name;
    std::function<void()> damage;
    int found;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"a byte flipped in the last piece",
       [&] {
         // Opening for both reading and writing keeps the existing bytes. Offset 1100 is past 1024
         // and so in the second piece; the first stays good, leaving 1536 - 1024 = 512 bytes to
         // fetch.
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1100);
         f.put(static_cast<char>(content[1100] ^ 0x40));
       },
       1, "&left=512&"},
      {"the file cut short", [&] { fs::resize_file(file, 100); }, 0, "&left=1536&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the good file, so the damage of one case does not carry over into the next.
    std::ofstream(file, std::ios::binary) << content;
    c.damage();
    // The server keeps its targets across the cases, so the new announce is counted from here.
    const size_t announces = server.Targets().size();
    r = run({"--continue", "mnist.torrent", "out"}, "   Peer 1: 127.0.0.1:1\n");
    EXPECT_NE(r.out.find(fmt::format("✅ Found {} of 2 pieces on disk\n\n🔍 STEP 4: Contacting tracker...\n", c.found)),
              std::string::npos) << r.out << r.err;
    const auto targets = server.Targets();
    ASSERT_EQ(targets.size(), announces + 1);
    EXPECT_NE(targets.back().find(c.left), std::string::npos) << targets.back();
    // The file cut to 100 bytes must be back at 1536 by the time the peers are listed, before any
    // piece could arrive.
    EXPECT_EQ(fs::file_size(file), content.size());
  }
}

// A run without --continue into a folder that holds the torrent's files with
// bytes in them ends before it announces, and leaves them as they were; an
// empty file is no download, and --continue keeps what is there. A run that
// ends before its files exist leaves no empty entry behind.
TEST_F(FrontEnd, SecondRunKeepsWhatIsOnDisk) {
  TestHTTPServer server([](const std::string&) { return HTTPResponse(200, "d8:intervali60e5:peers0:e"); });
  writeTorrent(server.URL("/announce"));
  const std::string refused =
      "❌ out/mnist.zip already exists: run again with --continue to keep it and fetch only what is missing, or "
      "remove it to start over";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> content;  // of out/mnist.zip before the run
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"bytes on disk", {"x", "out"}, std::string(700, 'z'), refused},
      {"bytes on disk, the folder spelt with a slash", {"x", "out/"}, std::string(3, 'z'),
       "❌ out/mnist.zip already exists: run again with --continue to keep it and fetch only what is missing, or "
       "remove it to start over"},
      {"an empty file", {"x", "out"}, std::string(), "❌ No peers available from tracker\n" + kFastHint},
      {"a file sized and never written, as a run that reached no peer leaves it", {"x", "out"},
       std::string(1536, '\0'), "❌ No peers available from tracker\n" + kFastHint},
      {"nothing there", {"x", "out"}, std::nullopt, "❌ No peers available from tracker\n" + kFastHint},
      {"bytes on disk, --continue", {"-c", "x", "out"}, std::string(1536, 'z'),
       "❌ No peers available from tracker\n" + kFastHint},
  };
  const fs::path file = dir_ / "out" / "mnist.zip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "out");
    if (c.content) {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *c.content;
    }
    const size_t announces = server.Targets().size();
    const Outcome r = run(c.args);
    expectFatal(r, c.fatal);
    if (c.fatal == refused) {
      EXPECT_EQ(r.out.find("STEP 4"), std::string::npos) << r.out;
      EXPECT_EQ(server.Targets().size(), announces);
    }
    if (c.content) {
      EXPECT_EQ(readAll(file), *c.content);
    } else {
      EXPECT_FALSE(fs::exists(file)) << "an empty entry was left behind";
    }
  }
}

// Arguments in an order that cannot be meant, and a first argument that
// names a file but is not read, are told as such; the invocations that
// always worked print what they did.
TEST_F(FrontEnd, ArgumentsInTheWrongOrder) {
  std::ofstream(dir_ / "multi.torrent", std::ios::binary) << metainfo("http://127.0.0.1:1/announce");
  std::ofstream(dir_ / "data.bin", std::ios::binary) << metainfo("http://127.0.0.1:1/announce");
  std::ofstream(dir_ / "data.torrent", std::ios::binary) << metainfo("http://127.0.0.1:1/announce");
  fs::create_directories(dir_ / "kept.torrent");
  const std::string notRead =
      "💡 data.bin was not read: a first argument is read as the torrent only when it ends in \".torrent\"\n";
  const std::string missing =
      "❌ Failed to parse torrent: failed to read torrent file: open mnist.torrent: No such file or directory\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool withMnist;  // ./mnist.torrent is there
    int exitCode;
    std::string errAfterDate;  // standard error, after the date of a fatal line (all of it for status 2)
  };
  const std::vector<Case> cases = {
      {"the torrent second", {"out", "multi.torrent"}, false, 2,
       "torrent-download: the torrent comes first: torrent-download [OPTIONS] [TORRENT] [DIR]\n"},
      {"the torrent second, mnist.torrent there", {"out", "Multi.TORRENT"}, true, 2,
       "torrent-download: the torrent comes first: torrent-download [OPTIONS] [TORRENT] [DIR]\n"},
      {"an existing folder named like a torrent is a folder", {"x", "kept.torrent"}, false, 1, missing},
      {"both torrents", {"multi.torrent", "other.torrent"}, false, 2,
       "torrent-download: one torrent at a time: torrent-download [OPTIONS] [TORRENT] [DIR]\n"},
      {"both torrents, the second a file", {"multi.torrent", "data.torrent"}, false, 2,
       "torrent-download: one torrent at a time: torrent-download [OPTIONS] [TORRENT] [DIR]\n"},
      {"a torrent after the folder", {"multi.torrent", "out", "other.TORRENT"}, false, 2,
       "torrent-download: one torrent at a time: torrent-download [OPTIONS] [TORRENT] [DIR]\n"},
      {"a torrent and an existing folder named like one", {"multi.torrent", "kept.torrent"}, false, 1,
       "❌ Failed to get peers from tracker: "},
      {"a file named first, no mnist.torrent", {"data.bin", "out"}, false, 1, missing + notRead},
      {"a file named first, mnist.torrent there", {"data.bin", "out"}, true, 1, "❌ Failed to get peers from tracker: "},
      {"a word first", {"x", "out"}, false, 1, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "mnist.torrent");
    if (c.withMnist) std::ofstream(dir_ / "mnist.torrent", std::ios::binary) << metainfo("http://127.0.0.1:1/announce");
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.exitCode == 2) {
      EXPECT_EQ(r.err, c.errAfterDate);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(dir_ / "other.torrent")) << "a folder was made for a refused command line";
      continue;
    }
    const size_t dated = std::string_view("dddd/dd/dd dd:dd:dd ").size();
    ASSERT_GT(r.err.size(), dated) << r.err;
    EXPECT_TRUE(r.err.substr(dated).starts_with(c.errAfterDate)) << r.err;
    if (c.errAfterDate.ends_with("\n")) {
      EXPECT_EQ(r.err.substr(dated), c.errAfterDate);
    }
  }
}

// A file far larger than any metainfo is refused unread: at once, in little
// memory, with its size.
TEST_F(FrontEnd, LargeMetainfoRefusedUnread) {
  const fs::path big = dir_ / "big.torrent";
  std::ofstream(big).close();
  fs::resize_file(big, uintmax_t{300} << 20);  // sparse
  const Outcome r = run({"big.torrent"});
  expectFatal(r, "❌ Failed to parse torrent: failed to read torrent file: big.torrent is 314572800 bytes, more "
                 "than a metainfo file can be");
  EXPECT_LT(r.maxRssKiB, 64 * 1024) << "KiB at the peak";
}

// Quiet: the stage headers one under the other, the summary, and the
// errors; none of the stages' detail.
TEST_F(FrontEnd, QuietShowsStagesSummaryAndErrors) {
  TestHTTPServer server([](const std::string&) { return HTTPResponse(200, "d8:intervali60e5:peers0:e"); });
  writeTorrent(server.URL("/announce"));
  for (const std::string flag : {"-q", "--quiet"}) {
    SCOPED_TRACE(flag);
    const Outcome r = run({flag, "x", "out"});
    EXPECT_EQ(r.out, kStep1 + fmt::format("    Announce URL: {}\n", server.URL("/announce")) +
                         "🔍 STEP 2: Creating output directory...\n"
                         "🔍 STEP 3: Generating peer ID...\n"
                         "🔍 STEP 4: Contacting tracker...\n");
    expectFatal(r, "❌ No peers available from tracker\n" + kFastHint);
  }
}

// A listener on 127.0.0.1 whose accept queue is full: a dial's SYN is
// dropped, and retried by the kernel, until Release takes the filler out;
// what connects then is never accepted, so its handshake runs out.
class SlowAddress {
 public:
  SlowAddress() {
    const auto listener = common::testing::BindLoopback(SOCK_STREAM, 0);
    EXPECT_GE(listener.fd, 0);
    fd_ = listener.fd;
    port_ = listener.port;
    sockaddr_in addr = common::testing::LoopbackAddress(port_);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~SlowAddress() {
    ::close(filler_);
    if (accepted_ >= 0) ::close(accepted_);
    ::close(fd_);
  }
  void Release() { accepted_ = ::accept(fd_, nullptr, nullptr); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1, filler_ = -1, accepted_ = -1;
  uint16_t port_ = 0;
};

// Fifteen addresses that each take longer than STEP 6's 15 s to fail (a
// connect that lasts seconds, then a handshake that runs out) ahead of a
// good one: nothing has connected when the 15 s pass, so STEP 6 waits for
// the batch to report and dials the next address instead of ending the run.
TEST_F(FrontEnd, SlowAddressesDoNotEndStep6) {
  std::vector<std::unique_ptr<SlowAddress>> slow;
  std::string peers;
  for (int i = 0; i < 15; ++i) {
    slow.push_back(std::make_unique<SlowAddress>());
    peers += CompactPeer(127, 0, 0, 1, slow.back()->Port());
  }
  HandshakeOnly good;
  peers += CompactPeer(127, 0, 0, 1, good.Port());
  TestHTTPServer server([&](const std::string&) { return HTTPResponse(200, "d8:intervali60e5:peers" + bs(peers) + "e"); });
  writeTorrent(server.URL("/announce"));
  // The dials wait on the full queues; 7 s on, the queues free and the dials
  // connect, too late for their handshakes to end by 15 s.
  std::thread release([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readAll(dir_ / ".stdout").find("Attempting 15 peers") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(7));
    for (auto& a : slow) a->Release();
  });
  const Outcome r = run({"x", "out"}, "✅ Connected to 1 peers successfully\n");
  release.join();
  EXPECT_NE(r.out.find("   🚀 Attempting 1 more peers in parallel (timeout: 10s)...\n"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("   ✅ Connected to 127.0.0.1:{}\n", good.Port())), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Could not connect"), std::string::npos) << r.err;
}

// --list: a table of the files, numbered as --select takes them, paths
// escaped as the summary escapes them; nothing announced, DIR untouched;
// the options of how a download runs change nothing.
TEST_F(FrontEnd, ListPrintsTheFiles) {
  TestHTTPServer server([](const std::string&) { return HTTPResponse(200, "d5:peers0:e"); });
  std::ofstream(dir_ / "multi.torrent", std::ios::binary) << multiFileMetainfo(
      server.URL("/announce"),
      {{{"train.csv"}, 2048}, {{"img", "b\x1b[31m.png"}, 5}, {{"empty"}, 0}, {{"x"}, 1}, {{"y"}, 1}, {{"z"}, 1},
       {{"7"}, 1}, {{"8"}, 1}, {{"9"}, 1}, {{"ten"}, 3000000}});
  writeTorrent(server.URL("/announce"));
  // No tracker, only a web seed: listed without --fast too.
  std::string webOnly = multiFileMetainfo("", {{{"a"}, 3}});
  webOnly = "d" + webOnly.substr(std::string_view("d8:announce0:").size());
  webOnly.insert(webOnly.size() - 1, "8:url-list" + bs(server.URL("/files/")));
  std::ofstream(dir_ / "web.torrent", std::ios::binary) << webOnly;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"web.torrent", "--list"},
       "#  Size  Path\n"
       "1   3 B  set/a\n"
       "1 file, 3 B\n"},
      {{"-l", "out"},
       "#    Size  Path\n"
       "1  1.5 KB  mnist.zip\n"
       "1 file, 1.5 KB\n"},
      {{"multi.torrent", "out", "--list", "-q", "--fast", "-p", "7"},
       " #    Size  Path\n"
       " 1  2.0 KB  set/train.csv\n"
       " 2     5 B  set/img/b\\x1b[31m.png\n"
       " 3     0 B  set/empty\n"
       " 4     1 B  set/x\n"
       " 5     1 B  set/y\n"
       " 6     1 B  set/z\n"
       " 7     1 B  set/7\n"
       " 8     1 B  set/8\n"
       " 9     1 B  set/9\n"
       "10  2.9 MB  set/ten\n"
       "10 files, 2.9 MB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(server.Targets().empty());
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  std::ofstream(dir_ / "mnist.torrent") << "not a torrent";
  const Outcome r = run({"--list"});
  EXPECT_EQ(r.out, "");
  expectFatal(r, "❌ Failed to parse torrent: failed to decode bencode: invalid bencode Data at position 0");
}

// --select at STEP 5: the chosen file is created whole, a file sharing one
// of its pieces as a hole of its length, and the others not at all.
TEST_F(FrontEnd, SelectCreatesOnlyTheFilesItNeeds) {
  const std::string peers = CompactPeer(127, 0, 0, 1, 1);
  TestHTTPServer server(
      [&](const std::string&) { return HTTPResponse(200, "d8:intervali60e5:peers" + bs(peers) + "e"); });
  // Pieces of 16: a [0,16) b [16,40) c [40,50) d [50,70).
  std::ofstream(dir_ / "mnist.torrent", std::ios::binary)
      << multiFileMetainfo(server.URL("/announce"), {{{"a"}, 16}, {{"b"}, 24}, {{"c"}, 10}, {{"d"}, 20}});
  const Outcome r = run({"-s", "2", "x", "out"}, "STEP 6");
  ASSERT_NE(r.out.find("Initialized file structure in out\n"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out/set/a"));
  EXPECT_EQ(fs::file_size(dir_ / "out/set/b"), 24u);
  EXPECT_EQ(fs::file_size(dir_ / "out/set/c"), 10u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out/set/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_FALSE(fs::exists(dir_ / "out/set/d"));
}

}  // namespace
