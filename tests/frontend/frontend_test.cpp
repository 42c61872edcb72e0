// Runs the built program in a scratch directory and checks its console
// flow up to the peer list: the stage lines, the fatal lines and exit codes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/tracker/announce.hpp"
#include "internal/tracker/test_server.hpp"

namespace {

using tracker::testing::CompactPeer;
using tracker::testing::HTTPResponse;
using tracker::testing::TestHTTPServer;
namespace fs = std::filesystem;

std::string bs(std::string_view s) { return fmt::format("{}:{}", s.size(), s); }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A single-file torrent of 1536 bytes in two pieces, announcing to the address.
std::string metainfo(const std::string& announce) {
  const std::string info = "d6:lengthi1536e4:name9:mnist.zip12:piece lengthi1024e6:pieces40:" +
                           std::string(40, '\x11') + "e";
  return "d8:announce" + bs(announce) + "4:info" + info + "e";
}

// SHA-1 of the info dictionary of metainfo().
constexpr std::string_view kInfoHashHex = "46b5fd78d98d68eac971cd6a03c5c2b237061973";

struct Outcome {
  int exitCode = -1;   // -1: killed once the wanted output appeared
  std::string out;
  std::string err;
};

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("frontend-test-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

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
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  static inline int counter_ = 0;
};

const std::string kStep1 =
    "🔍 STEP 1: Parsing torrent file...\n"
    "✅ Torrent parsed successfully\n"
    "   📁 Name: mnist.zip\n"
    "   💾 Size: 1.5 KB\n"
    "   🧩 Pieces: 2\n";

std::string throughStep3(const std::string& announce, const std::string& outputDir) {
  return kStep1 + fmt::format("    Announce URL: {}\n", announce) +
         "\n🔍 STEP 2: Creating output directory...\n" +
         fmt::format("✅ Output directory ready: {}\n", outputDir) +
         "\n🔍 STEP 3: Generating peer ID...\n"
         "✅ Peer ID generated: 2d5157303130302d\n"
         "\n🔍 STEP 4: Contacting tracker...\n";
}

// "YYYY/MM/DD HH:MM:SS message\n" and nothing else.
void expectFatal(const Outcome& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1);
  const std::string_view form = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GE(r.err.size(), form.size()) << r.err;
  for (size_t i = 0; i < form.size(); ++i) {
    const bool ok = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(r.err[i])) != 0 : r.err[i] == form[i];
    EXPECT_TRUE(ok) << "not a dated line: " << r.err;
  }
  EXPECT_EQ(r.err.substr(form.size()), message + "\n");
}

TEST_F(FrontEnd, MissingTorrentFileIsFatalBeforeStep2) {
  const Outcome r = run({});
  EXPECT_EQ(r.out, "🔍 STEP 1: Parsing torrent file...\n");
  expectFatal(r, "❌ Failed to parse torrent: failed to read torrent file: open mnist.torrent: No such file or directory");
}

TEST_F(FrontEnd, InvalidTorrentIsFatal) {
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
    std::string outputDir;  // as printed
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, "/gone", "./downloads", "❌ Failed to get peers from tracker: tracker returned status 404"},
      {"first argument ignored", {"ignored"}, "/none", "./downloads", "❌ No peers available from tracker"},
      {"second argument, missing parents made; the tracker's reason", {"x", "out/a/b", "extra"}, "/refused",
       "out/a/b", "❌ No peers available from tracker: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTorrent(server.URL(c.path));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.out, throughStep3(server.URL(c.path), c.outputDir));
    expectFatal(r, c.fatal);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / c.outputDir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
  }
}

TEST_F(FrontEnd, OutputDirectoryThatIsAFileIsFatal) {
  writeTorrent("http://127.0.0.1:1/announce");
  std::ofstream(dir_ / "blocker") << "x";
  const Outcome r = run({"x", "blocker/sub"});
  EXPECT_EQ(r.out, kStep1 + "    Announce URL: http://127.0.0.1:1/announce\n\n🔍 STEP 2: Creating output directory...\n");
  expectFatal(r, "❌ Failed to create output directory: mkdir blocker: Not a directory");
}

TEST_F(FrontEnd, GoodRunListsEveryPeer) {
  std::string peers;
  for (int i = 1; i <= 60; ++i) peers += CompactPeer(127, 0, 0, 1, static_cast<uint16_t>(i));
  TestHTTPServer server([&](const std::string&) {
    return HTTPResponse(200, "d8:intervali60e5:peers" + bs(peers) + "e");
  });
  const std::string announce = server.URL("/announce");
  writeTorrent(announce);
  // Later stages dial these peers; only the flow up to the peer list is checked here.
  const Outcome r = run({"x", "out"}, "   Peer 60: 127.0.0.1:60\n");
  std::string want = throughStep3(announce, "out") + "✅ Got 60 peers from tracker\n";
  for (int i = 1; i <= 60; ++i) want += fmt::format("   Peer {}: 127.0.0.1:{}\n", i, i);
  ASSERT_GE(r.out.size(), want.size()) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, want.size()), want);

  // One announce, with the program's own id and the fixed settings.
  const auto targets = server.Targets();
  ASSERT_EQ(targets.size(), 1u);
  std::string infoHash;
  for (size_t i = 0; i < kInfoHashHex.size(); i += 2) {
    infoHash.push_back(static_cast<char>(std::stoi(std::string(kInfoHashHex.substr(i, 2)), nullptr, 16)));
  }
  const std::string head = "/announce?compact=1&downloaded=0&event=started&info_hash=" +
                           tracker::formEscape(infoHash) + "&left=1536&numwant=10&peer_id=-QW0100-";
  const std::string tail = "&port=6881&uploaded=0";
  const std::string& target = targets[0];
  ASSERT_GT(target.size(), head.size() + tail.size()) << target;
  EXPECT_EQ(target.substr(0, head.size()), head);
  EXPECT_TRUE(target.ends_with(tail)) << target;
  // The 12 random bytes of the id, escaped.
  const std::string randomPart = target.substr(head.size(), target.size() - head.size() - tail.size());
  EXPECT_EQ(randomPart.find('&'), std::string::npos) << target;
}

// A remote on [::1] that completes the handshake for metainfo() and then
// stays silent.
class IPv6Seeder {
 public:
  IPv6Seeder() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
    thread_ = std::thread([this] {
      conn_ = ::accept(fd_, nullptr, nullptr);
      if (conn_ < 0) return;
      char hs[68];
      size_t got = 0;
      while (got < sizeof hs) {
        const ssize_t r = ::recv(conn_, hs + got, sizeof hs - got, 0);
        if (r <= 0) return;
        got += static_cast<size_t>(r);
      }
      std::memcpy(hs + 48, "-XX0001-ipv6ipv6ipv6", 20);
      (void)!::send(conn_, hs, sizeof hs, MSG_NOSIGNAL);
    });
  }
  ~IPv6Seeder() {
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

// An IPv6 peer is dialled as [address]:port; once connected the flow moves on
// to monitoring, where an interrupt, a termination or a hang-up (the
// terminal closed) stops it the same way, with status 0.
TEST_F(FrontEnd, IPv6PeerIsDialledAndSignalsEndCleanly) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    IPv6Seeder seeder;
    const std::string peers = "ld2:ip3:::14:porti" + std::to_string(seeder.Port()) + "eee";
    TestHTTPServer server([&](const std::string&) { return HTTPResponse(200, "d8:intervali60e5:peers" + peers + "e"); });
    writeTorrent(server.URL("/announce"));
    const Outcome r = run({"x", "out"}, "   🛑 Press Ctrl+C to stop\n\n", sig);
    const std::string addr = fmt::format("[::1]:{}", seeder.Port());
    EXPECT_NE(r.out.find("   🚀 Attempting 1 peers in parallel (timeout: 10s)...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   ✅ Connected to " + addr + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("✅ Connected to 1 peers successfully\n\n🔍 STEP 7: Starting download monitoring...\n"),
              std::string::npos) << r.out;
    // Handler lines of the coordinator may fall between these two.
    const size_t shutdown = r.out.find("\n🛑 Shutdown signal received. Stopping downloader...\n");
    ASSERT_NE(shutdown, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Downloader stopped. Exiting.\n", shutdown), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST_F(FrontEnd, NoPeerReachableIsFatal) {
  const std::string peers = CompactPeer(127, 0, 0, 1, 1) + CompactPeer(127, 0, 0, 1, 1);
  TestHTTPServer server([&](const std::string&) {
    return HTTPResponse(200, "d8:intervali60e5:peers" + bs(peers) + "e");
  });
  writeTorrent(server.URL("/announce"));
  const Outcome r = run({"x", "out"});
  EXPECT_NE(r.out.find("   🚀 Attempting 2 peers in parallel (timeout: 10s)...\n"
                       "   ❌ 127.0.0.1:1: failed to connect to peer 127.0.0.1:1: "),
            std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("⏰"), std::string::npos) << r.out;
  expectFatal(r, "❌ Could not connect to any peers. Try a different network or VPN.");
}

// Standard output that cannot be written (a full device, or closed) does
// not end the program: it runs on to its real outcome, told on stderr.
TEST_F(FrontEnd, UnwritableStandardOutputDoesNotEndTheRun) {
  const std::string peers = CompactPeer(127, 0, 0, 1, 1);
  TestHTTPServer server([&](const std::string&) {
    return HTTPResponse(200, "d8:intervali60e5:peers" + bs(peers) + "e");
  });
  writeTorrent(server.URL("/announce"));
  for (const std::string mode : {"full", "closed"}) {
    SCOPED_TRACE(mode);
    const Outcome r = run({"x", "out"}, "", SIGKILL, mode);
    EXPECT_EQ(r.out, "");
    expectFatal(r, "❌ Could not connect to any peers. Try a different network or VPN.");
  }
}

}  // namespace
