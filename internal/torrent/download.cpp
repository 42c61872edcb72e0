#include "internal/torrent/download.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "internal/common/console.hpp"

namespace torrent {

namespace {

std::string peerName(const common::Bytes20& id) {
  return common::HexString(std::span<const uint8_t>(id.data(), 8));
}

std::string peerKey(const common::Bytes20& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

}  // namespace

std::vector<file::FileInfo> createFileInfoFromTorrent(const Torrent& t) {
  const Info& info = *t.Info;
  std::vector<file::FileInfo> files;
  if (info.Files.empty()) {
    files.push_back({info.Name, info.Length.value_or(0), 0});
    return files;
  }
  int64_t offset = 0;
  for (const File& f : info.Files) {
    std::string path = info.Name;
    for (const std::string& element : f.Path) {
      path += "/";
      path += element;
    }
    files.push_back({std::move(path), f.Length, offset});
    offset += f.Length;
  }
  return files;
}

std::unique_ptr<pieces::Manager> GetPieceManager(const Torrent& t, const std::string& outputDir) {
  const Info& info = *t.Info;
  return pieces::NewManager(info.Pieces, info.PieceLength, info.GetTotalLength(),
                            createFileInfoFromTorrent(t), outputDir);
}

Downloader::Downloader(const Torrent& t, std::string outputDir, DownloaderOptions opts)
    : torrent(t),
      options(opts),
      pieceManager(GetPieceManager(t, outputDir)),
      requestMgr(pieces::NewRequestManager(opts.MaxRequestsPerPeer)),
      selector(pieces::NewPieceSelector()) {}

std::unique_ptr<Downloader> NewDownloader(const Torrent& t, std::string outputDir) {
  return std::make_unique<Downloader>(t, std::move(outputDir));
}

Downloader::~Downloader() {
  Stop();
  if (loop.joinable()) loop.join();
  std::vector<std::jthread> running;
  {
    std::unique_lock lock(mu);
    running.swap(handlers);
  }
  for (auto& h : running) {
    if (h.joinable()) h.join();
  }
}

void Downloader::Start() {
  if (auto st = pieceManager->Initialize(); !st) {
    common::Print("Failed to initialize file system: {}\n", st.error());
    return;
  }
  loop = std::jthread([this] { downloadLoop(); });
}

void Downloader::AddPeer(std::shared_ptr<peer::Connection> conn) {
  std::unique_lock lock(mu);
  connections[peerKey(conn->ID)] = conn;
  handlers.emplace_back([this, conn] { handlePeer(conn); });
}

void Downloader::RemovePeer(const std::shared_ptr<peer::Connection>& conn) {
  conn->Stop();
  {
    std::unique_lock lock(mu);
    auto it = connections.find(peerKey(conn->ID));
    // Only our own entry: a later connection under the same id stays.
    if (it != connections.end() && it->second == conn) {
      connections.erase(it);
      requestMgr->ClearPeerRequests(conn->ID);
    }
  }
  releasePieces(*conn);
  std::lock_guard lock(assignMu);
  refused.erase(conn.get());
  interestSent.erase(conn.get());
}

void Downloader::Stop() {
  if (!done.Stop()) return;
  {
    std::unique_lock lock(mu);
    for (auto& [key, conn] : connections) conn->Stop();
  }
  if (auto st = pieceManager->Close(); !st) {
    common::Print("Error closing file writer: {}\n", st.error());
  }
}

void Downloader::WaitForCompletion() {
  std::unique_lock lock(completionMu);
  completionCv.wait(lock, downloadDone.Token(), [] { return false; });
}

void Downloader::downloadLoop() {
  common::Waker sleeper;  // never notified: a stoppable sleep
  auto next = Clock::now() + options.Tick;
  while (true) {
    sleeper.WaitUntil(sleeper.Epoch(), done.Token(), next);
    if (done.IsStopped()) break;
    if (Clock::now() < next) continue;
    next += options.Tick;
    if (next < Clock::now()) next = Clock::now() + options.Tick;

    if (pieceManager->IsComplete()) {
      common::Print("Download complete! 🎉\n");
      break;
    }
    handleTimeouts();
    makeRequests();
    common::Print("Progress: {:.1f}% - Speed: {:.2f} KB/s - Files: {}\n", pieceManager->GetProgress(),
               pieceManager->GetDownloadSpeed() / 1024, getFileProgressSummary());
  }
  downloadDone.Stop();
}

std::string Downloader::getFileProgressSummary() {
  file::Progress* progress = pieceManager->GetFileProgress();
  return progress == nullptr ? "N/A" : progress->GetProgressSummary();
}

void Downloader::handlePeer(const std::shared_ptr<peer::Connection>& conn) {
  const std::string name = peerName(conn->ID);
  common::Print("Handling peer {}\n", name);
  // A bitfield or have that arrives later, or a choke, is seen at once.
  conn->SetOnAvailabilityChanged([this, c = conn.get()] { sendInterestIfUseful(*c); });
  sendInterestIfUseful(*conn);

  peer::PieceData block;
  while (true) {
    if (done.IsStopped()) {
      common::Print("Downloader shutting down. Exiting handler for peer {}.\n", name);
      break;
    }
    const common::RecvStatus status = conn->GetPieceData().Receive(block, done.Token());
    if (status == common::RecvStatus::Stopped) {
      common::Print("Downloader shutting down. Exiting handler for peer {}.\n", name);
      break;
    }
    if (status == common::RecvStatus::Closed) {
      common::Print("Peer {} disconnected. Exiting handler.\n", name);
      break;
    }
    requestMgr->RemoveRequest(conn->ID, block.PieceIndex, block.Begin);
    const common::Status handled =
        pieceManager->HandlePieceMessage(block.PieceIndex, block.Begin, block.Data.span());
    block.Data = {};  // the frame's buffer goes now, not with the next block
    if (!handled) {
      common::Print("Error handling piece data from peer {}: {}\n", name, handled.error());
      continue;
    }
    afterBlock(*conn, block.PieceIndex);
  }
  RemovePeer(conn);
}

void Downloader::sendInterestIfUseful(peer::Connection& conn) {
  {
    std::lock_guard lock(assignMu);
    if (interestSent.contains(&conn)) return;
  }
  if (!conn.IsUseful(pieceManager->GetCompletedPieces(), pieceManager->GetTotalPieces())) return;
  {
    std::lock_guard lock(assignMu);
    if (!interestSent.insert(&conn).second) return;
  }
  common::Print("Peer {} is useful, sending interested\n", peerName(conn.ID));
  (void)conn.SendInterested();  // a failed send ends the connection by itself
}

std::vector<int64_t> Downloader::piecesOf(const peer::Connection& conn) {
  std::vector<int64_t> out;
  std::lock_guard lock(assignMu);
  for (const auto& [index, owner] : assignments) {
    if (owner == &conn) out.push_back(index);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Downloader::releasePieces(const peer::Connection& conn) {
  std::vector<int64_t> released;
  {
    std::lock_guard lock(assignMu);
    for (auto it = assignments.begin(); it != assignments.end();) {
      if (it->second == &conn) {
        released.push_back(it->first);
        it = assignments.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int64_t index : released) pieceManager->ReleasePiece(index);
}

void Downloader::handleTimeouts() {
  const std::vector<pieces::Request> timeouts = requestMgr->GetTimeoutRequests(options.RequestTimeout);
  for (const pieces::Request& r : timeouts) {
    common::Print("Request timeout: piece {}, begin {}\n", r.PieceIndex, r.Begin);
    requestMgr->RemoveRequest(r.PeerID, r.PieceIndex, r.Begin);
  }
  if (timeouts.empty()) return;
  // A piece whose peer stays silent goes back to the pool, for another peer.
  std::vector<int64_t> released;
  {
    std::lock_guard lock(assignMu);
    const auto until = Clock::now() + options.RefuseFor;
    for (const pieces::Request& r : timeouts) {
      auto it = assignments.find(r.PieceIndex);
      if (it == assignments.end() || it->second->ID != r.PeerID) continue;
      refused[it->second][r.PieceIndex] = until;
      released.push_back(r.PieceIndex);
      assignments.erase(it);
    }
  }
  for (int64_t index : released) pieceManager->ReleasePiece(index);
}

void Downloader::makeRequests() {
  std::shared_lock lock(mu);
  for (auto& [key, conn] : connections) {
    if (!conn->IsConnected()) continue;
    if (conn->IsChoked()) {
      // A choking peer has dropped our requests: its pieces go to others.
      if (!piecesOf(*conn).empty()) {
        releasePieces(*conn);
        requestMgr->ClearPeerRequests(conn->ID);
      }
      continue;
    }
    // Blocks whose requests were dropped or withdrawn are asked for again;
    // pieces finished through another peer's blocks are let go.
    for (int64_t index : piecesOf(*conn)) {
      if (pieceManager->GetPieceState(index) == pieces::PieceState::Pending) {
        requestBlocks(*conn, index, false);
        continue;
      }
      std::lock_guard assignLock(assignMu);
      if (auto it = assignments.find(index); it != assignments.end() && it->second == conn.get()) {
        assignments.erase(it);
      }
    }
    if (!requestMgr->CanRequestFromPeer(conn->ID)) continue;
    assignPiece(*conn);
  }
}

bool Downloader::assignPiece(peer::Connection& conn) {
  std::vector<uint8_t> bitfield = conn.GetBitfield();
  std::optional<int64_t> index;
  {
    std::lock_guard lock(assignMu);
    if (auto it = refused.find(&conn); it != refused.end()) {
      const auto now = Clock::now();
      for (auto r = it->second.begin(); r != it->second.end();) {
        if (r->second <= now) {
          r = it->second.erase(r);
          continue;
        }
        const auto byte = static_cast<std::size_t>(r->first / 8);
        if (byte < bitfield.size()) bitfield[byte] &= static_cast<uint8_t>(~(0x80u >> (r->first % 8)));
        ++r;
      }
    }
    index = selector.SelectPiece(*pieceManager, bitfield, pieceManager->GetDownloaded() == 0);
    if (!index) return false;
    pieceManager->MarkPieceAsPending(*index);
    assignments[*index] = &conn;
  }
  common::Print("INFO: Requesting piece {} from peer {}\n", *index, peerName(conn.ID));
  requestBlocks(conn, *index, true);
  return true;
}

void Downloader::requestBlocks(peer::Connection& conn, int64_t pieceIndex, bool reportFailures) {
  for (const pieces::Block& block : pieceManager->GetMissingBlocks(pieceIndex)) {
    if (!requestMgr->CanRequestFromPeer(conn.ID)) return;
    if (requestMgr->IsBlockOutstanding(pieceIndex, block.Begin)) continue;
    if (!requestMgr->AddRequest(conn.ID, pieceIndex, block.Begin, block.Length)) continue;
    if (auto st = conn.RequestPiece(pieceIndex, block.Begin, block.Length); !st) {
      requestMgr->RemoveRequest(conn.ID, pieceIndex, block.Begin);
      if (reportFailures) common::Print("Failed to request block: {}\n", st.error());
    }
  }
}

void Downloader::afterBlock(peer::Connection& conn, int64_t pieceIndex) {
  const pieces::PieceState state = pieceManager->GetPieceState(pieceIndex);
  {
    std::lock_guard lock(assignMu);
    auto it = assignments.find(pieceIndex);
    if (it == assignments.end() || it->second != &conn) return;  // not this peer's piece (any more)
    if (state != pieces::PieceState::Pending) {
      assignments.erase(it);
      if (state == pieces::PieceState::Available) {  // failed verification
        refused[&conn][pieceIndex] = Clock::now() + options.RefuseFor;
      }
    }
  }
  if (state == pieces::PieceState::Pending) {
    requestBlocks(conn, pieceIndex, false);
    return;
  }
  // The peer's piece is finished: its next one now, not at the next tick.
  if (done.IsStopped() || !conn.IsConnected() || conn.IsChoked()) return;
  if (requestMgr->CanRequestFromPeer(conn.ID)) assignPiece(conn);
}

}  // namespace torrent
