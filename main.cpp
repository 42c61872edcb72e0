// torrent-download: downloads the content of ./mnist.torrent into an output
// directory ("./downloads", or the second argument).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "internal/common/buffer.hpp"
#include "internal/common/channel.hpp"
#include "internal/common/console.hpp"
#include "internal/common/error.hpp"
#include "internal/common/result.hpp"
#include "internal/peer/connection.hpp"
#include "internal/torrent/download.hpp"
#include "internal/torrent/parser.hpp"
#include "internal/torrent/torrent.hpp"
#include "internal/tracker/client.hpp"
#include "internal/tracker/types.hpp"

namespace {

constexpr const char* kTorrentFile = "mnist.torrent";
constexpr const char* kDefaultOutputDir = "./downloads";
constexpr mode_t kDirMode = 0755;
constexpr int64_t kAnnouncePort = 6881;
constexpr int64_t kPeersWanted = 10;

// The program's own id, presented to the tracker and to every peer.
common::Bytes20 generatePeerID() {
  common::Bytes20 id{};
  std::memcpy(id.data(), "-QW0100-", 8);
  // The secure source is taken as infallible.
  (void)RAND_bytes(id.data() + 8, 12);
  return id;
}

common::Error pathError(std::string_view op, const std::string& path, int err) {
  return common::Error(fmt::format("{} {}: {}", op, path, common::Error::FromErrno(err).Message()),
                       common::ErrorKind::System, err);
}

// Creates the directory and every missing parent; an existing directory is success.
common::Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return common::Ok();
    return pathError("mkdir", path, ENOTDIR);
  }
  // The parent first: everything before the last run of slashes.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 1 && path[end - 1] == '/') --end;
  if (end > 0) {
    if (auto st2 = mkdirAll(path.substr(0, end), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Made meanwhile by someone else, or "dir/" after "dir": fine if it is a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return common::Ok();
    return pathError("mkdir", path, err);
  }
  return common::Ok();
}

std::string chooseOutputDir(int argc, char** argv) {
  return argc >= 3 ? std::string(argv[2]) : std::string(kDefaultOutputDir);
}

// STEP 1: the validated metainfo and its summary.
torrent::Torrent parseTorrentStage() {
  common::Print("🔍 STEP 1: Parsing torrent file...\n");
  auto t = torrent::Open(kTorrentFile);
  if (!t) common::Fatal(fmt::format("❌ Failed to parse torrent: {}", t.error().Message()));
  common::Print("✅ Torrent parsed successfully\n");
  // The torrent chose these texts: escaped, so they cannot drive the terminal.
  common::Print("   📁 Name: {}\n", common::EscapeBytes(t->Info->Name));
  common::Print("   💾 Size: {}\n", common::FormatBytes(t->Info->GetTotalLength()));
  common::Print("   🧩 Pieces: {}\n", t->Info->Pieces.size());
  common::Print("    Announce URL: {}\n", common::EscapeBytes(t->Announce));
  std::fflush(stdout);
  return std::move(*t);
}

// STEP 2: the output directory, with its parents.
void outputDirStage(const std::string& outputDir) {
  common::Print("\n🔍 STEP 2: Creating output directory...\n");
  if (auto st = mkdirAll(outputDir, kDirMode); !st) {
    common::Fatal(fmt::format("❌ Failed to create output directory: {}", st.error().Message()));
  }
  common::Print("✅ Output directory ready: {}\n", outputDir);
  std::fflush(stdout);
}

// STEP 3: the peer id; only its client prefix is ever printed.
common::Bytes20 peerIdStage() {
  common::Print("\n🔍 STEP 3: Generating peer ID...\n");
  const common::Bytes20 peerID = generatePeerID();
  common::Print("✅ Peer ID generated: {}\n", common::HexString(std::span(peerID).first(8)));
  return peerID;
}

// STEP 4: the one announce of the run, and the peers it gave.
tracker::TrackerResponse announceStage(const torrent::Torrent& t, const common::Bytes20& peerID) {
  common::Print("\n🔍 STEP 4: Contacting tracker...\n");
  std::fflush(stdout);
  const tracker::TrackerClient client = tracker::NewTrackerClient(kAnnouncePort);
  tracker::TrackerRequest request;
  request.InfoHash = t.InfoHash;
  request.PeerID = peerID;
  request.Port = kAnnouncePort;
  request.Uploaded = 0;
  request.Downloaded = 0;
  request.Left = t.Info->GetTotalLength();
  request.Compact = true;
  request.Event = "started";
  request.NumWant = kPeersWanted;
  auto resp = client.Announce(t.Announce, request);
  if (!resp) common::Fatal(fmt::format("❌ Failed to get peers from tracker: {}", resp.error().Message()));
  if (resp->Peers.empty()) {
    // The tracker's own reason, when it gave one, is what the user needs.
    if (!resp->FailureReason.empty()) {
      common::Fatal(fmt::format("❌ No peers available from tracker: {}", common::EscapeBytes(resp->FailureReason)));
    }
    common::Fatal("❌ No peers available from tracker");
  }
  common::Print("✅ Got {} peers from tracker\n", resp->Peers.size());
  for (size_t i = 0; i < resp->Peers.size(); ++i) {
    const auto& peer = resp->Peers[i];
    common::Print("   Peer {}: {}:{}\n", i + 1, peer.IP.String(), peer.Port);
  }
  std::fflush(stdout);
  return std::move(*resp);
}

// Outcome of one connection attempt: exactly one of conn and err, and the
// address's place in the tracker's list.
using connResult = torrent::DialResult;

constexpr size_t kMaxPeers = 50;
constexpr size_t kBatchSize = 15;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kOverallTimeout = std::chrono::seconds(15);
constexpr int kTargetPeers = 5;
constexpr auto kProgressInterval = std::chrono::seconds(5);

// STEP 5: the coordinator, with storage initialised and its loop running.
std::unique_ptr<torrent::Downloader> downloaderStage(const torrent::Torrent& t, const std::string& outputDir) {
  common::Print("\n🔍 STEP 5: Creating downloader...\n");
  auto downloader = torrent::NewDownloader(t, outputDir);
  // Without its files the download could never end: fatal here, not a
  // run that shows 0% for ever.
  if (auto st = downloader->Start(); !st) {
    common::Fatal(fmt::format("❌ Failed to initialize file system: {}", st.error()));
  }
  common::Print("✅ Downloader created and started\n");
  std::fflush(stdout);
  return downloader;
}

// STEP 6: one batch of parallel attempts; the first successes go to the
// downloader. Late attempts finish into the queue and are never looked at.
void connectStage(const torrent::Torrent& t, const common::Bytes20& peerID,
                  const tracker::TrackerResponse& resp, torrent::Downloader& downloader) {
  common::Print("\n🔍 STEP 6: Connecting to peers (PARALLEL)...\n");
  auto resultChan = std::make_shared<common::Channel<connResult>>(std::max<size_t>(resp.Peers.size(), 1));
  const size_t considered = std::min(resp.Peers.size(), kMaxPeers);
  const size_t n = std::min(considered, kBatchSize);
  common::Print("   🚀 Attempting {} peers in parallel (timeout: {})...\n", n,
             common::FormatDuration(kConnectTimeout));

  // The same dial serves STEP 6 and, later, the replacement of lost peers.
  const torrent::DialFunc dial = torrent::NewDialer(t, peerID, kConnectTimeout);
  // IPv6 peers are dialled as [address]:port.
  std::vector<std::string> addresses;
  for (size_t i = 0; i < considered; ++i) addresses.push_back(resp.Peers[i].String());
  auto pool = std::make_unique<torrent::PeerPool>(addresses, n);
  for (size_t i = 0; i < n; ++i) {
    std::thread([resultChan, dial, addr = addresses[i], i] {
      auto conn = dial(addr, {});
      if (!conn) {
        (void)resultChan->TryOffer(connResult{nullptr, addr, std::move(conn).error(), i});
        return;
      }
      (void)resultChan->TryOffer(connResult{std::move(*conn), addr, std::nullopt, i});
    }).detach();
  }

  const auto deadline = std::chrono::steady_clock::now() + kOverallTimeout;
  int connectedPeers = 0;
  size_t attemptsReceived = 0;
  while (connectedPeers < kTargetPeers && attemptsReceived < n) {
    std::fflush(stdout);
    connResult r;
    if (resultChan->ReceiveUntil(r, {}, deadline) != common::RecvStatus::Item) {
      common::Print("   ⏰ Connection timeout reached\n");
      break;
    }
    ++attemptsReceived;
    if (r.err) {
      common::Print("   ❌ {}: {}\n", r.addr, *r.err);
      pool->Failed(r.index, std::chrono::steady_clock::now());
      continue;
    }
    common::Print("   ✅ Connected to {}\n", r.addr);
    pool->Connected(r.index);
    downloader.AddPeer(std::move(r.conn), r.index, r.addr);
    ++connectedPeers;
  }
  if (connectedPeers == 0) common::Fatal("❌ Could not connect to any peers. Try a different network or VPN.");
  common::Print("✅ Connected to {} peers successfully\n", connectedPeers);
  std::fflush(stdout);
  // Attempts still out report to the downloader, which also dials the rest
  // of the list when a connection is lost.
  downloader.SetPeerSource(std::move(pool), dial, resultChan, n - attemptsReceived);
}

// Interrupt, termination and hang-up signals, delivered to a queue instead
// of ending the process: the handler only writes to a pipe that a task
// drains. A hang-up (the terminal closed) stops the run like a termination.
std::shared_ptr<common::Channel<int>> notifySignals() {
  auto signals = std::make_shared<common::Channel<int>>(1);
  static int pipeFds[2] = {-1, -1};
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return signals;
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    const int saved = errno;
    const auto byte = static_cast<uint8_t>(sig);
    (void)!::write(pipeFds[1], &byte, 1);
    errno = saved;
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  std::thread([signals] {
    uint8_t byte;
    while (true) {
      const ssize_t r = ::read(pipeFds[0], &byte, 1);
      if (r == 1) {
        (void)signals->TryOffer(byte);  // one waiting signal is enough
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
  return signals;
}

// The process ends here, without waiting for any task.
[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

// STEP 7: a progress line every five seconds until completion or a signal.
[[noreturn]] void monitorStage(torrent::Downloader& downloader, const std::string& outputDir) {
  common::Print("\n🔍 STEP 7: Starting download monitoring...\n");
  common::Print("   📊 Progress will be shown every 5 seconds\n");
  common::Print("   🛑 Press Ctrl+C to stop\n\n");
  std::fflush(stdout);
  auto signals = notifySignals();
  auto nextTick = std::chrono::steady_clock::now() + kProgressInterval;
  while (true) {
    int sig = 0;
    const common::RecvStatus got = signals->ReceiveUntil(sig, downloader.FailedToken(), nextTick);
    if (got == common::RecvStatus::Stopped) {
      // The download cannot go on (storage failed, no peer left); the files
      // written so far stay.
      common::Fatal(downloader.GetFailure().value_or("❌ Download failed"));
    }
    if (got == common::RecvStatus::Item) {
      common::Print("\n🛑 Shutdown signal received. Stopping downloader...\n");
      downloader.Stop();
      common::Print("Downloader stopped. Exiting.\n");
      exitNow(0);
    }
    nextTick += kProgressInterval;
    const double progress = downloader.GetProgress();
    const bool completion = downloader.IsComplete();
    pieces::Manager& mgr = downloader.GetPieceMgr();
    const double speed = mgr.GetDownloadSpeed();
    common::Print("📊 Progress: {:.2f}% ({}/{} pieces) | Speed: {:.2f} KB/s\n", progress, mgr.GetDownloaded(),
               mgr.GetTotalPieces(), speed / 1024);
    std::fflush(stdout);
    if (completion) {
      common::Print("\n🎉 Download completed! Files saved to: {}\n", outputDir);
      downloader.Stop();
      exitNow(0);
    }
  }
}

// Standard descriptors that were closed are opened on /dev/null: otherwise
// the next socket or output file would get descriptor 1 and the log would
// be written into it.
void guardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Two malloc arenas: with one per task (twenty and more), each keeps freed
  // piece buffers of its own and peak memory grows with the run's length.
  ::mallopt(M_ARENA_MAX, 2);
  guardStandardDescriptors();
  // A log reader that went away must not end the download: writes then fail
  // instead (sockets already send with MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
  // Fully buffered: the per-block lines would otherwise cost a system call
  // each. Each stage flushes what it printed, and the download loop and the
  // monitor flush every tick, so the log lags by a second at most.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

  const std::string outputDir = chooseOutputDir(argc, argv);
  const torrent::Torrent t = parseTorrentStage();
  outputDirStage(outputDir);
  const common::Bytes20 peerID = peerIdStage();
  const tracker::TrackerResponse resp = announceStage(t, peerID);
  auto downloader = downloaderStage(t, outputDir);
  connectStage(t, peerID, resp, *downloader);
  monitorStage(*downloader, outputDir);
}
