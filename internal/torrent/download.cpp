#include "internal/torrent/download.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "internal/common/console.hpp"

namespace torrent {

namespace {

std::string peerName(const common::Bytes20& id) {
  return common::HexString(std::span<const uint8_t>(id.data(), 8));
}

std::string keyText(const common::Bytes20& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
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

std::unique_ptr<pieces::Manager> GetPieceManager(const Torrent& t, const std::string& outputDir,
                                                 file::FileOps ops) {
  const Info& info = *t.Info;
  return pieces::NewManager(info.Pieces, info.PieceLength, info.GetTotalLength(),
                            createFileInfoFromTorrent(t), outputDir, std::move(ops));
}

Downloader::Downloader(const Torrent& t, std::string outputDir, DownloaderOptions opts)
    : torrent_(t),
      options_(opts),
      pieceManager_(GetPieceManager(t, outputDir, opts.StorageOps)),
      requestMgr_(pieces::NewRequestManager(opts.MaxRequestsPerPeer)),
      selector_(pieces::NewPieceSelector()) {
  const int64_t pieceLength = std::max<int64_t>(1, t.Info->PieceLength);
  const auto waiting = static_cast<std::size_t>(std::clamp<int64_t>(opts.MaxWaitingBytes / pieceLength, 1, 8));
  stage_ = std::make_unique<pieces::StorageStage>(
      *pieceManager_, std::max(1, opts.StorageTasks), waiting,
      [this](int64_t index, const common::Result<bool>& result) { onPieceFinished(index, result); });
}

std::unique_ptr<Downloader> NewDownloader(const Torrent& t, std::string outputDir) {
  return std::make_unique<Downloader>(t, std::move(outputDir));
}

Downloader::~Downloader() {
  Stop();
  if (loop_.joinable()) loop_.join();
  {
    std::unique_lock lock(tasksMu_);
    tasksCv_.wait(lock, [&] { return tasks_ == 0; });
  }
  gate_->CloseAndWait();
  stage_.reset();  // its tasks call back into this object: gone before the rest
}

void Downloader::startTask(std::function<void()> body) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  std::thread([this, body = std::move(body)] {
    body();
    std::lock_guard lock(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
  }).detach();
}

common::Status Downloader::Start() {
  if (auto st = pieceManager_->Initialize(); !st) return st;
  loop_ = std::jthread([this] { downloadLoop(); });
  return common::Ok();
}

void Downloader::AddPeer(std::shared_ptr<peer::Connection> conn, std::optional<std::size_t> poolIndex) {
  std::unique_lock lock(mu_);
  addPeerLocked(std::move(conn), poolIndex);
}

void Downloader::addPeerLocked(std::shared_ptr<peer::Connection> conn,
                               std::optional<std::size_t> poolIndex) {
  auto entry = std::make_shared<PeerEntry>();
  entry->conn = std::move(conn);
  const uint64_t serial = ++nextKey_;
  std::memcpy(entry->key.data(), &serial, sizeof serial);
  entry->name = peerName(entry->conn->ID);
  entry->poolIndex = poolIndex;
  entry->added = Clock::now();
  connections_[entry->conn.get()] = entry;
  byKey_[keyText(entry->key)] = entry;
  startTask([this, entry] { handlePeer(entry); });
}

void Downloader::SetPeerSource(std::unique_ptr<PeerPool> pool, DialFunc dial,
                               std::shared_ptr<common::Channel<DialResult>> late,
                               std::size_t lateAttempts) {
  std::lock_guard lock(poolMu_);
  pool_ = std::move(pool);
  dial_ = std::move(dial);
  late_ = std::move(late);
  lateAttempts_ = late_ ? lateAttempts : 0;
  // Connections handed over before the pool that already ended.
  for (const auto& [index, outcome] : earlyEnds_) pool_->Ended(index, outcome, Clock::now());
  earlyEnds_.clear();
}

void Downloader::removePeer(const std::shared_ptr<PeerEntry>& entry) {
  entry->conn->Stop();
  {
    std::unique_lock lock(mu_);
    connections_.erase(entry->conn.get());
    byKey_.erase(keyText(entry->key));
    requestMgr_->ClearPeerRequests(entry->key);
  }
  releasePieces(*entry);
  PeerOutcome outcome;
  {
    std::lock_guard lock(assignMu_);
    outcome = entry->banned                        ? PeerOutcome::Banned
              : entry->delivered && !entry->useless ? PeerOutcome::Delivered
                                                    : PeerOutcome::Fruitless;
  }
  if (!entry->poolIndex) return;
  std::lock_guard lock(poolMu_);
  if (pool_) {
    pool_->Ended(*entry->poolIndex, outcome, Clock::now());
  } else {
    earlyEnds_.emplace_back(*entry->poolIndex, outcome);
  }
}

void Downloader::Stop() {
  if (!done_.Stop()) return;
  stage_->Stop();
  {
    std::unique_lock lock(mu_);
    for (auto& [key, entry] : connections_) entry->conn->Stop();
  }
  std::vector<DialResult> spares;
  {
    std::lock_guard lock(poolMu_);
    spares.swap(spares_);
  }
  for (auto& s : spares) s.conn->Stop();
  if (auto st = pieceManager_->Close(); !st) {
    common::Print("Error closing file writer: {}\n", st.error());
  }
}

void Downloader::fail(std::string line) {
  {
    std::lock_guard lock(failMu_);
    if (failure_) return;
    failure_ = std::move(line);
  }
  failed_.Stop();
  Stop();
}

std::optional<std::string> Downloader::GetFailure() {
  std::lock_guard lock(failMu_);
  return failure_;
}

void Downloader::WaitForCompletion() {
  std::unique_lock lock(completionMu_);
  completionCv_.wait(lock, downloadDone_.Token(), [] { return false; });
}

void Downloader::downloadLoop() {
  common::Waker sleeper;  // never notified: a stoppable sleep
  auto next = Clock::now() + options_.Tick;
  while (true) {
    sleeper.WaitUntil(sleeper.Epoch(), done_.Token(), next);
    if (done_.IsStopped()) break;
    if (Clock::now() < next) continue;
    next += options_.Tick;
    if (next < Clock::now()) next = Clock::now() + options_.Tick;

    if (pieceManager_->IsComplete()) {
      common::Print("Download complete! 🎉\n");
      std::fflush(stdout);
      break;
    }
    handleTimeouts();
    dropUselessPeers();
    makeRequests();
    fillPlaces();
    checkPeersLeft();
    common::Print("Progress: {:.1f}% - Speed: {:.2f} KB/s - Files: {}\n", pieceManager_->GetProgress(),
                  pieceManager_->GetDownloadSpeed() / 1024, getFileProgressSummary());
    std::fflush(stdout);  // a buffered log lags by one tick at most
  }
  downloadDone_.Stop();
}

std::string Downloader::getFileProgressSummary() {
  file::Progress* progress = pieceManager_->GetFileProgress();
  return progress == nullptr ? "N/A" : progress->GetProgressSummary();
}

void Downloader::handlePeer(const std::shared_ptr<PeerEntry>& entry) {
  peer::Connection& conn = *entry->conn;
  const std::string& name = entry->name;
  common::Print("Handling peer {}\n", name);
  // Blocks are stored on the connection's reader task as they are read.
  conn.SetBlockSink([this, gate = gate_, weak = std::weak_ptr<PeerEntry>(entry)](peer::PieceData&& data) {
    if (!gate->Enter()) return;
    peer::PieceData block = std::move(data);
    if (auto e = weak.lock(); e && !handleBlock(e, block)) e->conn->Stop();
    gate->Leave();
  });
  // A bitfield or have that arrives later, or a choke, is seen at once.
  conn.SetOnAvailabilityChanged([this, gate = gate_, weak = std::weak_ptr<PeerEntry>(entry)] {
    if (!gate->Enter()) return;
    if (auto e = weak.lock()) onAvailabilityChanged(*e);
    gate->Leave();
  });
  sendInterestIfUseful(*entry);

  // Blocks that came before the sink was set; then the connection's end.
  peer::PieceData block;
  while (true) {
    if (done_.IsStopped()) {
      common::Print("Downloader shutting down. Exiting handler for peer {}.\n", name);
      break;
    }
    const common::RecvStatus status = conn.GetPieceData().Receive(block, done_.Token());
    if (status == common::RecvStatus::Stopped) {
      common::Print("Downloader shutting down. Exiting handler for peer {}.\n", name);
      break;
    }
    if (status == common::RecvStatus::Closed) {
      common::Print("Peer {} disconnected. Exiting handler.\n", name);
      break;
    }
    if (!handleBlock(entry, block)) break;
  }
  removePeer(entry);
}

void Downloader::onAvailabilityChanged(PeerEntry& entry) {
  sendInterestIfUseful(entry);
  // An unchoke: the peer's first piece now, not at the loop's next pass.
  const bool choked = entry.conn->IsChoked();
  {
    std::lock_guard lock(assignMu_);
    if (choked || !std::exchange(entry.choked, false)) {
      entry.choked = choked;
      return;
    }
  }
  std::shared_lock lock(mu_);
  if (connections_.contains(entry.conn.get())) giveWork(entry);
}

bool Downloader::handleBlock(const std::shared_ptr<PeerEntry>& entry, peer::PieceData& block) {
  const std::string& name = entry->name;
  // Only an answer to a request we still have out is stored: anything
  // else would let a peer make us buffer pieces we never chose.
  if (!requestMgr_->IsRequestedFrom(entry->key, block.PieceIndex, block.Begin)) {
    bool warn = false;
    {
      std::lock_guard lock(assignMu_);
      // The answer to a request we cancelled is dropped quietly.
      if (entry->cancelled.erase({block.PieceIndex, block.Begin}) == 0 && !entry->warnedUnrequested) {
        entry->warnedUnrequested = warn = true;
      }
    }
    if (warn) {
      common::Print("Peer {} sent a block we did not request (piece {}, begin {}); dropping unrequested blocks\n",
                    name, block.PieceIndex, block.Begin);
    }
    block.Data = {};
    return true;
  }
  auto stored = pieceManager_->StoreBlock(block.PieceIndex, block.Begin, block.Data.span());
  block.Data = {};  // the frame's buffer goes now, not with the next block
  // Withdrawn only once stored: until then the block is outstanding, so
  // no other task asks for it again meanwhile.
  requestMgr_->RemoveRequest(entry->key, block.PieceIndex, block.Begin);
  if (!stored) {
    if (pieceManager_->GetStorageError()) return false;  // the run is ending already
    common::Print("Error handling piece data from peer {}: {}\n", name, stored.error());
    return true;
  }
  {
    // Before the piece is handed on: its verdict may come back at once, and
    // must find every peer whose blocks it holds.
    std::lock_guard lock(assignMu_);
    entry->delivered = true;
    auto& from = contributors_[block.PieceIndex];
    if (std::none_of(from.begin(), from.end(), [&](const auto& w) { return w.lock() == entry; })) {
      from.push_back(entry);
    }
  }
  // A completed piece goes to the storage tasks; with too many waiting
  // there, this waits, and so does this peer's intake.
  if (*stored && !stage_->Submit(std::move(**stored), done_.Token())) return false;
  cancelDuplicates(*entry, block.PieceIndex, block.Begin);
  std::shared_lock lock(mu_);
  afterBlock(*entry, block.PieceIndex);
  return true;
}

void Downloader::sendInterestIfUseful(PeerEntry& entry) {
  {
    std::lock_guard lock(assignMu_);
    if (entry.interestSent) return;
  }
  if (!pieceManager_->LacksAnyOf(entry.conn->GetBitfield())) return;
  {
    std::lock_guard lock(assignMu_);
    if (entry.interestSent) return;
    entry.interestSent = true;
  }
  common::Print("Peer {} is useful, sending interested\n", entry.name);
  (void)entry.conn->SendInterested();  // a failed send ends the connection by itself
}

std::vector<int64_t> Downloader::piecesOf(const PeerEntry& entry) {
  std::vector<int64_t> out;
  std::lock_guard lock(assignMu_);
  for (const auto& [index, owner] : assignments_) {
    if (owner == &entry) out.push_back(index);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Downloader::releasePieces(const PeerEntry& entry) {
  std::vector<int64_t> released;
  {
    std::lock_guard lock(assignMu_);
    for (auto it = assignments_.begin(); it != assignments_.end();) {
      if (it->second == &entry) {
        released.push_back(it->first);
        it = assignments_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int64_t index : released) pieceManager_->ReleasePiece(index);
}

void Downloader::handleTimeouts() {
  const std::vector<pieces::Request> timeouts = requestMgr_->GetTimeoutRequests(options_.RequestTimeout);
  for (const pieces::Request& r : timeouts) {
    common::Print("Request timeout: piece {}, begin {}\n", r.PieceIndex, r.Begin);
    requestMgr_->RemoveRequest(r.PeerID, r.PieceIndex, r.Begin);
  }
  if (timeouts.empty()) return;
  // A piece whose peer stays silent goes back to the pool, for another peer.
  std::vector<int64_t> released;
  {
    std::shared_lock lock(mu_);
    std::lock_guard assignLock(assignMu_);
    const auto until = Clock::now() + options_.RefuseFor;
    for (const pieces::Request& r : timeouts) {
      auto owner = byKey_.find(keyText(r.PeerID));
      auto it = assignments_.find(r.PieceIndex);
      if (owner == byKey_.end() || it == assignments_.end() || it->second != owner->second.get()) continue;
      owner->second->refused[r.PieceIndex] = until;
      released.push_back(r.PieceIndex);
      assignments_.erase(it);
    }
  }
  for (int64_t index : released) pieceManager_->ReleasePiece(index);
}

void Downloader::dropUselessPeers() {
  const auto now = Clock::now();
  std::shared_lock lock(mu_);
  for (auto& [key, entry] : connections_) {
    if (now - entry->added < options_.UselessAfter || !entry->conn->IsConnected()) continue;
    if (pieceManager_->LacksAnyOf(entry->conn->GetBitfield())) continue;
    {
      std::lock_guard assignLock(assignMu_);
      entry->useless = true;
    }
    common::Print("Peer {} has no piece we lack, disconnecting\n", entry->name);
    entry->conn->Stop();
  }
}

void Downloader::makeRequests() {
  std::shared_lock lock(mu_);
  for (auto& [key, entryPtr] : connections_) {
    PeerEntry& entry = *entryPtr;
    peer::Connection& conn = *entry.conn;
    if (!conn.IsConnected()) continue;
    if (conn.IsChoked()) {
      // A choking peer has dropped our requests: its pieces go to others.
      if (!piecesOf(entry).empty()) {
        releasePieces(entry);
        requestMgr_->ClearPeerRequests(entry.key);
      }
      continue;
    }
    // Blocks whose requests were dropped or withdrawn are asked for again;
    // pieces finished through another peer's blocks are let go.
    for (int64_t index : piecesOf(entry)) {
      const pieces::PieceState state = pieceManager_->GetPieceState(index);
      if (state == pieces::PieceState::Verifying) continue;
      if (state == pieces::PieceState::Pending) {
        requestBlocks(entry, index, false);
        continue;
      }
      std::lock_guard assignLock(assignMu_);
      if (auto it = assignments_.find(index); it != assignments_.end() && it->second == &entry) {
        assignments_.erase(it);
      }
    }
    if (!requestMgr_->CanRequestFromPeer(entry.key)) continue;
    if (!assignPiece(entry)) requestExtra(entry);
  }
}

bool Downloader::othersHave(const PeerEntry& entry, int64_t pieceIndex) {
  const auto now = Clock::now();
  for (const auto& [key, other] : connections_) {
    if (other.get() == &entry) continue;
    if (auto r = other->refused.find(pieceIndex); r != other->refused.end() && r->second > now) continue;
    if (other->conn->IsConnected() && !other->conn->IsChoked() && other->conn->HasPiece(pieceIndex)) {
      return true;
    }
  }
  return false;
}

bool Downloader::assignPiece(PeerEntry& entry) {
  std::vector<uint8_t> bitfield = entry.conn->GetBitfield();
  std::optional<int64_t> index;
  {
    std::lock_guard lock(assignMu_);
    // A refused piece is a preference, not a ban: it is held back only while
    // another connected peer can deliver it.
    const auto now = Clock::now();
    for (auto r = entry.refused.begin(); r != entry.refused.end();) {
      if (r->second <= now) {
        r = entry.refused.erase(r);
        continue;
      }
      const auto byte = static_cast<std::size_t>(r->first / 8);
      if (byte < bitfield.size() && othersHave(entry, r->first)) {
        bitfield[byte] &= static_cast<uint8_t>(~(0x80u >> (r->first % 8)));
      }
      ++r;
    }
    index = selector_.SelectPiece(*pieceManager_, bitfield, pieceManager_->GetDownloaded() == 0);
    if (!index) return false;
    pieceManager_->MarkPieceAsPending(*index);
    assignments_[*index] = &entry;
  }
  common::Print("INFO: Requesting piece {} from peer {}\n", *index, entry.name);
  requestBlocks(entry, *index, true);
  return true;
}

void Downloader::requestExtra(PeerEntry& entry) {
  if (pieceManager_->HasAvailablePieces()) return;
  bool allRequested = true;
  std::vector<std::pair<int64_t, pieces::Block>> duplicates;
  const auto now = Clock::now();
  for (int64_t index : pieceManager_->GetPendingPieces()) {
    bool has = entry.conn->HasPiece(index);
    {
      // Not with a piece it delivered bad data for: it would spoil it again.
      std::lock_guard lock(assignMu_);
      if (auto r = entry.refused.find(index); r != entry.refused.end() && r->second > now) has = false;
    }
    for (const pieces::Block& block : pieceManager_->GetMissingBlocks(index)) {
      if (requestMgr_->IsRequestedFrom(entry.key, index, block.Begin)) continue;
      if (requestMgr_->IsBlockOutstanding(index, block.Begin)) {
        if (has) duplicates.emplace_back(index, block);
        continue;
      }
      allRequested = false;
      if (has && requestMgr_->CanRequestFromPeer(entry.key)) requestBlock(entry, index, block, false);
    }
  }
  // Endgame: every missing block is asked for somewhere, so a free slot
  // asks for one again rather than wait on a slow or silent peer.
  if (!allRequested) return;
  for (const auto& [index, block] : duplicates) {
    if (!requestMgr_->CanRequestFromPeer(entry.key)) return;
    requestBlock(entry, index, block, false);
  }
}

void Downloader::requestBlocks(PeerEntry& entry, int64_t pieceIndex, bool reportFailures) {
  for (const pieces::Block& block : pieceManager_->GetMissingBlocks(pieceIndex)) {
    if (!requestMgr_->CanRequestFromPeer(entry.key)) return;
    if (requestMgr_->IsBlockOutstanding(pieceIndex, block.Begin)) continue;
    requestBlock(entry, pieceIndex, block, reportFailures);
  }
}

bool Downloader::requestBlock(PeerEntry& entry, int64_t pieceIndex, const pieces::Block& block,
                              bool reportFailures) {
  if (!requestMgr_->AddRequest(entry.key, pieceIndex, block.Begin, block.Length)) return false;
  if (auto st = entry.conn->RequestPiece(pieceIndex, block.Begin, block.Length); !st) {
    requestMgr_->RemoveRequest(entry.key, pieceIndex, block.Begin);
    if (reportFailures) common::Print("Failed to request block: {}\n", st.error());
    return false;
  }
  return true;
}

void Downloader::cancelDuplicates(const PeerEntry& entry, int64_t pieceIndex, int64_t begin) {
  std::vector<pieces::Request> others = requestMgr_->TakeBlockRequests(pieceIndex, begin);
  if (others.empty()) return;
  std::shared_lock lock(mu_);
  for (const pieces::Request& r : others) {
    auto it = byKey_.find(keyText(r.PeerID));
    if (it == byKey_.end() || it->second.get() == &entry) continue;
    {
      std::lock_guard assignLock(assignMu_);
      it->second->cancelled.insert({pieceIndex, begin});
    }
    it->second->conn->CancelRequest(pieceIndex, begin, r.Length);
  }
}

void Downloader::afterBlock(PeerEntry& entry, int64_t pieceIndex) {
  const pieces::PieceState state = pieceManager_->GetPieceState(pieceIndex);
  bool mine = false;
  {
    std::lock_guard lock(assignMu_);
    auto it = assignments_.find(pieceIndex);
    mine = it != assignments_.end() && it->second == &entry;
    // A verifying piece stays assigned until its outcome is known, so that a
    // failed verification is laid at the right door.
    if (mine && (state == pieces::PieceState::Complete || state == pieces::PieceState::Available)) {
      assignments_.erase(it);
    }
  }
  if (mine && state == pieces::PieceState::Pending) {
    requestBlocks(entry, pieceIndex, false);
    return;
  }
  // The peer's piece is finished (or it helped with another's): its next
  // work now, not at the next tick.
  giveWork(entry);
}

void Downloader::giveWork(PeerEntry& entry) {
  if (done_.IsStopped() || !entry.conn->IsConnected() || entry.conn->IsChoked()) return;
  if (!requestMgr_->CanRequestFromPeer(entry.key)) return;
  if (!assignPiece(entry)) requestExtra(entry);
}

void Downloader::onPieceFinished(int64_t pieceIndex, const common::Result<bool>& result) {
  if (!result) {
    // Named after the piece whose write failed: pieces that were waiting
    // then end with the same error without being tried, maybe first.
    fail(fmt::format("❌ Failed to write piece {}: {}", pieceManager_->GetStorageErrorPiece().value_or(pieceIndex),
                     result.error()));
    return;
  }
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<PeerEntry>> blamed;
  std::vector<std::pair<std::shared_ptr<PeerEntry>, int>> banned;
  {
    std::lock_guard assignLock(assignMu_);
    if (auto it = assignments_.find(pieceIndex); it != assignments_.end()) assignments_.erase(it);
    std::vector<std::weak_ptr<PeerEntry>> from;
    if (auto it = contributors_.find(pieceIndex); it != contributors_.end()) {
      from.swap(it->second);
      contributors_.erase(it);
    }
    if (*result) return;
    // Failed verification: the piece goes to another peer first, if one has
    // it; a peer that alone delivered bad pieces again and again is let go.
    for (const auto& weak : from) {
      auto peer = weak.lock();
      if (!peer || !connections_.contains(peer->conn.get())) continue;
      peer->refused[pieceIndex] = Clock::now() + options_.RefuseFor;
      if (from.size() == 1) {
        const int failed = ++peer->failedPieces;
        if (failed >= options_.MaxFailedPieces && !peer->banned) {
          peer->banned = true;
          banned.emplace_back(peer, failed);
          continue;
        }
      }
      blamed.push_back(std::move(peer));
    }
  }
  for (const auto& [peer, failed] : banned) {
    common::Print("Peer {} sent {} pieces that failed verification, disconnecting\n", peer->name, failed);
    peer->conn->Stop();
  }
  for (const auto& peer : blamed) giveWork(*peer);
}

void Downloader::fillPlaces() {
  std::size_t live;
  {
    std::shared_lock lock(mu_);
    live = connections_.size();
  }
  std::vector<DialResult> adopt;       // late successes that take a place
  std::vector<std::size_t> dials;      // addresses to dial now
  std::vector<std::shared_ptr<peer::Connection>> discard;
  {
    std::lock_guard lock(poolMu_);
    if (!pool_ || done_.IsStopped()) return;
    const auto now = Clock::now();
    while (lateAttempts_ > 0) {
      auto r = late_->TryReceive();
      if (!r) break;
      --lateAttempts_;
      if (r->err) {
        pool_->Failed(r->index, now);
      } else {
        spares_.push_back(std::move(*r));
      }
    }
    std::size_t busy = live + static_cast<std::size_t>(dialling_);
    const auto places = static_cast<std::size_t>(options_.MaxPeers);
    while (busy < places && !spares_.empty()) {
      DialResult s = std::move(spares_.front());
      spares_.erase(spares_.begin());
      if (s.conn->IsStopped()) {  // it went away while it waited
        pool_->Ended(s.index, PeerOutcome::Fruitless, now);
        discard.push_back(std::move(s.conn));
        continue;
      }
      pool_->Connected(s.index);
      adopt.push_back(std::move(s));
      ++busy;
    }
    while (busy < places) {
      auto next = pool_->Next(now);
      if (!next) break;
      dials.push_back(*next);
      ++dialling_;
      ++busy;
    }
  }
  for (auto& s : adopt) {
    common::Print("🔄 Connected to {} (replacing a lost peer)\n", s.addr);
    AddPeer(std::move(s.conn), s.index);
  }
  for (std::size_t index : dials) {
    std::string address;
    DialFunc dial;
    {
      std::lock_guard lock(poolMu_);
      address = pool_->Address(index);
      dial = dial_;
    }
    startTask([this, index, address, dial] {
      auto conn = dial(address, done_.Token());
      {
        std::lock_guard lock(poolMu_);
        --dialling_;
        if (conn) {
          pool_->Connected(index);
        } else {
          pool_->Failed(index, Clock::now());
        }
      }
      if (!conn) {
        common::Print("🔄 Could not connect to {}: {}\n", address, conn.error());
        return;
      }
      common::Print("🔄 Connected to {} (replacing a lost peer)\n", address);
      AddPeer(std::move(*conn), index);
    });
  }
}

void Downloader::checkPeersLeft() {
  {
    std::shared_lock lock(mu_);
    if (!connections_.empty()) return;
  }
  {
    std::lock_guard lock(poolMu_);
    if (!pool_ || dialling_ > 0 || lateAttempts_ > 0 || !spares_.empty() || !pool_->Exhausted()) return;
  }
  if (pieceManager_->IsComplete()) return;
  // Nothing can bring the missing pieces: there is no second announce.
  fail(fmt::format("❌ All peers are gone: {} of {} pieces verified", pieceManager_->GetDownloaded(),
                   pieceManager_->GetTotalPieces()));
}

}  // namespace torrent
