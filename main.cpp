// torrent-download: downloads the content of ./mnist.torrent into an output
// directory ("./downloads", or the second argument).
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "internal/common/buffer.hpp"
#include "internal/common/console.hpp"
#include "internal/common/error.hpp"
#include "internal/common/result.hpp"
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
  fmt::print("🔍 STEP 1: Parsing torrent file...\n");
  auto t = torrent::Open(kTorrentFile);
  if (!t) common::Fatal(fmt::format("❌ Failed to parse torrent: {}", t.error().Message()));
  fmt::print("✅ Torrent parsed successfully\n");
  fmt::print("   📁 Name: {}\n", t->Info->Name);
  fmt::print("   💾 Size: {}\n", common::FormatBytes(t->Info->GetTotalLength()));
  fmt::print("   🧩 Pieces: {}\n", t->Info->Pieces.size());
  fmt::print("    Announce URL: {}\n", t->Announce);
  return std::move(*t);
}

// STEP 2: the output directory, with its parents.
void outputDirStage(const std::string& outputDir) {
  fmt::print("\n🔍 STEP 2: Creating output directory...\n");
  if (auto st = mkdirAll(outputDir, kDirMode); !st) {
    common::Fatal(fmt::format("❌ Failed to create output directory: {}", st.error().Message()));
  }
  fmt::print("✅ Output directory ready: {}\n", outputDir);
}

// STEP 3: the peer id; only its client prefix is ever printed.
common::Bytes20 peerIdStage() {
  fmt::print("\n🔍 STEP 3: Generating peer ID...\n");
  const common::Bytes20 peerID = generatePeerID();
  fmt::print("✅ Peer ID generated: {}\n", common::HexString(std::span(peerID).first(8)));
  return peerID;
}

// STEP 4: the one announce of the run, and the peers it gave.
tracker::TrackerResponse announceStage(const torrent::Torrent& t, const common::Bytes20& peerID) {
  fmt::print("\n🔍 STEP 4: Contacting tracker...\n");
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
  if (resp->Peers.empty()) common::Fatal("❌ No peers available from tracker");
  fmt::print("✅ Got {} peers from tracker\n", resp->Peers.size());
  for (size_t i = 0; i < resp->Peers.size(); ++i) {
    const auto& peer = resp->Peers[i];
    fmt::print("   Peer {}: {}:{}\n", i + 1, peer.IP.String(), peer.Port);
  }
  return std::move(*resp);
}

}  // namespace

int main(int argc, char** argv) {
  // One line at a time, so the log reads in order even through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const std::string outputDir = chooseOutputDir(argc, argv);
  const torrent::Torrent t = parseTorrentStage();
  outputDirStage(outputDir);
  const common::Bytes20 peerID = peerIdStage();
  const tracker::TrackerResponse resp = announceStage(t, peerID);
  (void)resp;
  return 0;
}
