#include "internal/torrent/download.hpp"

#include <algorithm>
#include <future>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal/common/console.hpp"
#include "internal/common/event_loop.hpp"

namespace torrent {

namespace {

int storageTasks(const DownloaderOptions& o, int64_t pieceLength) {
  if (o.StorageTasks > 0) return o.StorageTasks;
  constexpr int kTasks = 3, kFastMost = 8;
  constexpr int64_t kFastBytes = int64_t{32} << 20;
  if (!o.Fast) return kTasks;
  return static_cast<int>(std::clamp<int64_t>(kFastBytes / pieceLength, kTasks, kFastMost));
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
    files.push_back({std::move(path), f.Length, offset, f.Pad});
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
      tick_(std::make_shared<asio::steady_timer>(common::NetworkLoop())) {
  const int64_t pieceLength = std::max<int64_t>(1, t.Info->PieceLength);
  pieceManager_->SetMaxPartialPieces(std::clamp<int64_t>(opts.MaxPartialBytes / pieceLength, 1, 8));
  scheduler_ = std::make_unique<Scheduler>(*pieceManager_,
                                           Scheduler::Options{.RefuseFor = opts.RefuseFor,
                                                              .MaxFailedPieces = opts.MaxFailedPieces,
                                                              .MaxRequestsPerPeer = opts.MaxRequestsPerPeer,
                                                              .Adaptive = opts.Fast});
  places_ = std::make_unique<Places>(
      *scheduler_, opts.PlaceRules,
      [this](std::shared_ptr<peer::Connection> conn, const std::string& address, std::size_t index) {
        AddPeer(std::move(conn), index, address, false);
      },
      [this] { return hold(); }, done_.Token());
  const auto waiting = static_cast<std::size_t>(std::clamp<int64_t>(opts.MaxWaitingBytes / pieceLength, 1, 8));
  stage_ = std::make_unique<pieces::StorageStage>(
      *pieceManager_, storageTasks(opts, pieceLength), waiting,
      [this](pieces::CompletedPiece& done, const common::Result<bool>& result) {
        // The verdict is the loop's, as the piece's state and the peers'
        // records are; the piece goes along, for its memory to be kept.
        const int64_t index = done.Index;
        auto post = [this, alive = alive_, result, piece = std::move(done)]() mutable {
          asio::post(common::NetworkLoop(), [this, alive, result, piece = std::move(piece)]() mutable {
            if (*alive) onPieceFinished(piece, result);
          });
        };
        if (result && options_.VerdictSeam) {
          options_.VerdictSeam(index, *result, std::function<void()>(std::move(post)));
        } else {
          post();
        }
      },
      [this, alive = alive_] {
        asio::post(common::NetworkLoop(), [this, alive] {
          if (*alive) submitHeld();
        });
      });
}

std::unique_ptr<Downloader> NewDownloader(const Torrent& t, std::string outputDir) {
  return std::make_unique<Downloader>(t, std::move(outputDir));
}

Downloader::~Downloader() {
  Stop();
  if (loopStarted_) WaitForCompletion();
  {
    common::UniqueLock lock(tasksMu_);
    tasksCv_.wait(lock, [&]() REQUIRES(tasksMu_) { return tasks_ == 0; });
  }
  // After this, what was posted to the loop for this object finds it gone.
  // The web seeds' fetches end here, before the manager they store into.
  common::CallOnLoop([this] {
    webSeeds_.reset();
    *alive_ = false;
  });
  stage_.reset();  // its tasks call back into this object: gone before the rest
}

std::shared_ptr<void> Downloader::hold() {
  {
    common::MutexLock lock(tasksMu_);
    ++tasks_;
  }
  // Points at nothing it owns: its deleter only counts the hold back.
  return std::shared_ptr<void>(this, [this](void*) {
    common::MutexLock lock(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
  });
}

common::Status Downloader::Start() {
  if (auto st = pieceManager_->Initialize(); !st) return st;
  if (options_.Fast && !options_.WebSeeds.empty()) {
    common::CallOnLoop([this] {
      webSeeds_ = std::make_unique<webseed::Sources>(
          common::NetworkLoop(), options_.WebSeeds, createFileInfoFromTorrent(torrent_), torrent_.Info->PieceLength,
          *pieceManager_, [this](pieces::CompletedPiece&& piece) { return submitFromSeed(std::move(piece)); },
          webseed::Sources::Options{
              .Rest = options_.WebSeedRest,
              .MayFetch = [this] { return seedsMayFetch(); },
              .TakeOver = [this](const std::function<bool(int64_t)>& held) { return scheduler_->PieceForSeed(held); },
              .MayShare = [this](int64_t piece) { return scheduler_->SeedMayShare(piece); },
              .Stored = [this](int64_t piece, int64_t begin,
                               bool completed) { scheduler_->OnSeedStored(piece, begin, completed); }});
      webSeeds_->Tick();
      publishStatus();
    });
  }
  loopStarted_ = true;
  asio::co_spawn(common::NetworkLoop(), downloadLoop(), common::RethrowFailure);
  return common::Ok();
}

void Downloader::AddPeer(std::shared_ptr<peer::Connection> conn, std::optional<std::size_t> poolIndex,
                         std::string address, bool placed) {
  common::CallOnLoop([&] {
    if (address.empty()) address = conn->RemoteAddress();
    auto peer = std::make_shared<PeerRecord>(std::move(conn), std::move(address), poolIndex);
    scheduler_->AddPeer(peer, placed);
    watchPeer(peer);
    if (!held_.empty()) {
      peer->clock.BeginStall();
      peer->conn->PauseReading();
      heldBack_.push_back(peer);
    }
    publishStatus();
  });
}

void Downloader::AddAddresses(std::vector<std::string> addresses) {
  asio::post(common::NetworkLoop(), [this, alive = alive_, addresses = std::move(addresses)] {
    if (!*alive) return;
    places_->AddAddresses(addresses);
    publishStatus();
  });
}

void Downloader::WaitForAddresses() {
  common::CallOnLoop([&] { waitingForAddresses_ = true; });
}

void Downloader::EndWaitForAddresses(std::optional<std::string> failure) {
  asio::post(common::NetworkLoop(), [this, alive = alive_, failure = std::move(failure)]() mutable {
    if (!*alive || !waitingForAddresses_) return;
    waitingForAddresses_ = false;
    outOfPeers_.store(false, std::memory_order_relaxed);
    if (failure) {
      fail(std::move(*failure));
    } else {
      checkPeersLeft();
    }
  });
}

void Downloader::WaitWhenOutOfPeers() {
  asio::post(common::NetworkLoop(), [this, alive = alive_] {
    if (*alive) waitWhenOutOfPeers_ = true;
  });
}

void Downloader::GiveUpWaitForAddresses() {
  asio::post(common::NetworkLoop(), [this, alive = alive_] {
    if (!*alive) return;
    waitWhenOutOfPeers_ = false;
    waitingForAddresses_ = false;
    outOfPeers_.store(false, std::memory_order_relaxed);
    checkPeersLeft();
  });
}

void Downloader::SetPeerSource(std::unique_ptr<PeerPool> pool, std::shared_ptr<Dialer> dialer) {
  common::CallOnLoop([&] {
    places_->SetPeerSource(std::move(pool), std::move(dialer));
    publishStatus();
  });
}

void Downloader::removePeer(const std::shared_ptr<PeerRecord>& peer) {
  peer->conn->Stop();
  places_->RemovePeer(*peer, scheduler_->RemovePeer(*peer));
  publishStatus();
  if (done_.IsStopped() && scheduler_->Peers().empty()) peersGone_.Stop();
}

void Downloader::Stop() {
  if (!done_.Stop()) return;
  // Wakes the download loop, which sees the stop, and ends every
  // connection; the destructor waits for this before it lets the loop
  // forget the object.
  const auto onLoop = [this, alive = alive_, tick = tick_] {
    tick->cancel();
    if (!*alive) return;
    scheduler_->Stop();
    if (webSeeds_) webSeeds_->Stop();
    const auto peers = scheduler_->Peers();
    if (peers.empty()) peersGone_.Stop();
    for (const auto& peer : peers) peer->conn->Stop();
  };
  stage_->Stop();
  if (common::OnNetworkLoop()) {
    onLoop();
  } else {
    asio::post(common::NetworkLoop(), onLoop);
    // A closed socket ends its reader on the loop's next turns.
    constexpr auto kPeersEndWithin = std::chrono::seconds(2);
    common::UniqueLock lock(completionMu_);
    completionCv_.wait_for(lock, peersGone_.Token(), kPeersEndWithin, [] { return false; });
  }
  if (auto st = pieceManager_->Close(); !st) {
    common::Notice("Error closing file writer: {}\n", st.error());
  }
}

void Downloader::fail(std::string line) {
  {
    common::MutexLock lock(failMu_);
    // The first failure is kept; later ones are often just its consequences. The text is set
    // before failed_ is stopped, so whoever that wakes can read it.
    if (failure_) return;
    failure_ = std::move(line);
  }
  failed_.Stop();
  Stop();
}

std::optional<std::string> Downloader::GetFailure() {
  common::MutexLock lock(failMu_);
  return failure_;
}

void Downloader::WaitForCompletion() {
  common::UniqueLock lock(completionMu_);
  // The condition is never true: the wait ends only through the token, which the loop stops on
  // leaving, whether the download completed, failed or was stopped. The caller tells these apart
  // by other means, such as GetFailure.
  completionCv_.wait(lock, downloadDone_.Token(), [] { return false; });
}

asio::awaitable<void> Downloader::downloadLoop() {
  const std::shared_ptr<asio::steady_timer> tick = tick_;
  auto next = Clock::now() + options_.Tick;
  auto nextTurnover = Clock::now() + places_->TurnoverEvery();
  while (true) {
    // Stop gives done_ before it cancels the timer: a stop is seen here or
    // ends the wait.
    if (!done_.IsStopped()) {
      std::error_code ec;
      tick->expires_at(std::min(next, nextTurnover));
      co_await tick->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (done_.IsStopped()) break;
    if (Clock::now() >= nextTurnover) {
      nextTurnover = Clock::now() + places_->TurnoverEvery();
      if (Clock::now() < next) {
        places_->Turnover();
        publishStatus();
      }
    }
    if (Clock::now() < next) continue;
    next += options_.Tick;
    if (next < Clock::now()) next = Clock::now() + options_.Tick;

    if (pieceManager_->IsComplete()) {
      common::Print("Download complete! 🎉\n");
      common::FlushOut();
      break;
    }
    scheduler_->HandleTimeouts(options_.RequestTimeout);
    scheduler_->RequestPass();
    if (webSeeds_) webSeeds_->Tick();
    places_->Tick();
    publishStatus();
    checkPeersLeft();
    common::Print("Progress: {:.1f}% - Speed: {:.2f} KB/s - Files: {}\n", pieceManager_->GetProgress(),
                  pieceManager_->GetDownloadSpeed() / 1024, getFileProgressSummary());
    common::FlushOut();  // a buffered log lags by one tick at most
  }
  downloadDone_.Stop();
}

std::string Downloader::getFileProgressSummary() {
  file::Progress* progress = pieceManager_->GetFileProgress();
  return progress == nullptr ? "N/A" : progress->GetProgressSummary();
}

void Downloader::watchPeer(const std::shared_ptr<PeerRecord>& peer) {
  peer::Connection& conn = *peer->conn;
  // Blocks are stored on the network loop as they are read.
  conn.SetBlockSink([this, alive = alive_, weak = std::weak_ptr<PeerRecord>(peer)](peer::PieceData&& data) {
    if (!*alive) return;
    peer::PieceData block = std::move(data);
    if (auto p = weak.lock(); p && !handleBlock(*p, block)) p->conn->Stop();
  });
  // A bitfield or have that arrives later, or a choke, is seen at once.
  conn.SetOnAvailabilityChanged([this, alive = alive_, weak = std::weak_ptr<PeerRecord>(peer)] {
    if (!*alive) return;
    if (auto p = weak.lock()) scheduler_->OnAvailabilityChanged(*p);
  });
  // Blocks that came before the sink was set, taken on the loop, where no
  // block can be handed over meanwhile.
  conn.RunOnLoop([this, alive = alive_, weak = std::weak_ptr<PeerRecord>(peer)] {
    if (!*alive) return;
    if (auto p = weak.lock()) {
      peer::PieceData block;
      while (auto queued = p->conn->GetPieceData().TryReceive()) {
        block = std::move(*queued);
        if (!handleBlock(*p, block)) {
          p->conn->Stop();
          break;
        }
      }
    }
  });
  // The connection's end lets the peer go. The record is held until then.
  conn.SetOnEnded([this, alive = alive_, peer] {
    if (!*alive) return;
    if (scheduler_->Shown(*peer)) {
      if (done_.IsStopped()) {
        common::Print("Downloader shutting down. Exiting handler for peer {}.\n", peer->name);
      } else {
        common::Print("Peer {} disconnected. Exiting handler.\n", peer->name);
      }
    }
    removePeer(peer);
  });
  scheduler_->OnAvailabilityChanged(*peer);
}

Downloader::Status Downloader::GetStatus() {
  return Status{receivedBytes_.load(std::memory_order_relaxed), downloading_.load(std::memory_order_relaxed),
                connected_.load(std::memory_order_relaxed), addressesLeft_.load(std::memory_order_relaxed),
                webSeedsInUse_.load(std::memory_order_relaxed), dialling_.load(std::memory_order_relaxed),
                outOfPeers_.load(std::memory_order_relaxed)};
}

void Downloader::publishStatus() {
  downloading_.store(scheduler_->Holding(), std::memory_order_relaxed);
  connected_.store(scheduler_->Peers().size(), std::memory_order_relaxed);
  addressesLeft_.store(places_->HasUntried(), std::memory_order_relaxed);
  webSeedsInUse_.store(webSeeds_ ? webSeeds_->InUse() : 0, std::memory_order_relaxed);
  dialling_.store(places_->Dialling(), std::memory_order_relaxed);
}

bool Downloader::handleBlock(PeerRecord& peer, peer::PieceData& block) {
  receivedBytes_.fetch_add(static_cast<int64_t>(block.Data.size()), std::memory_order_relaxed);
  Scheduler::Taken taken = scheduler_->TakeBlock(peer, block);
  if (taken.endIntake) return false;
  if (!taken.completed) return true;
  const common::OfferStatus status = offer(*taken.completed);
  if (status == common::OfferStatus::Full) holdPiece(peer, std::move(*taken.completed));
  return status != common::OfferStatus::Closed;
}

common::OfferStatus Downloader::offer(pieces::CompletedPiece& piece) {
  // Pieces queue in the order they completed: one held already goes first.
  return held_.empty() ? stage_->TrySubmit(piece) : common::OfferStatus::Full;
}

void Downloader::holdPiece(PeerRecord& peer, pieces::CompletedPiece piece) {
  // Time its intake clock does not count against it: the wait is our disk's.
  peer.clock.BeginStall();
  peer.conn->PauseReading();
  held_.push_back({peer.weak_from_this(), std::move(piece)});
}

bool Downloader::submitFromSeed(pieces::CompletedPiece&& piece) {
  receivedBytes_.fetch_add(static_cast<int64_t>(piece.Data.size()), std::memory_order_relaxed);
  const common::OfferStatus status = offer(piece);
  if (status == common::OfferStatus::Full) held_.push_back({{}, std::move(piece)});
  return status != common::OfferStatus::Closed;
}

bool Downloader::seedsMayFetch() const {
  // A range is fetched while the disk works through what waits: waiting
  // for it to drain first left the link idle for as long again. Beyond a
  // range's worth waiting, the memory would follow the link, not the disk.
  return static_cast<int64_t>(held_.size()) * torrent_.Info->PieceLength <= kSeedsAheadOfDisk;
}

void Downloader::submitHeld() {
  while (!held_.empty()) {
    const common::OfferStatus status = stage_->TrySubmit(held_.front().piece);
    if (status == common::OfferStatus::Full) {
      if (webSeeds_ && seedsMayFetch()) webSeeds_->Tick();
      return;
    }
    if (status == common::OfferStatus::Closed) {
      held_.clear();  // stopping: the pieces go, as queued ones do
      return;
    }
    const std::shared_ptr<PeerRecord> peer = held_.front().peer.lock();
    held_.pop_front();
    if (!peer) continue;
    const bool holdsMore = std::any_of(held_.begin(), held_.end(),
                                       [&](const Held& h) { return h.peer.lock() == peer; });
    if (holdsMore) continue;
    peer->clock.EndStall();
    peer->conn->ResumeReading();
  }
  for (const auto& weak : heldBack_) {
    if (const auto peer = weak.lock()) {
      peer->clock.EndStall();
      peer->conn->ResumeReading();
    }
  }
  heldBack_.clear();
  // Nothing waits for the disk: the web seeds may start ranges again.
  if (webSeeds_) webSeeds_->Tick();
}

void Downloader::onPieceFinished(pieces::CompletedPiece& piece, const common::Result<bool>& result) {
  const int64_t index = piece.Index;
  // The piece's own state first: complete, or to be had again from scratch.
  pieceManager_->SettlePiece(index, result && *result);
  if (!result) {
    pieceManager_->GiveBack(std::move(piece));
    // Named after the piece whose write failed: pieces that were waiting
    // then end with the same error without being tried, maybe first.
    fail(fmt::format("❌ Failed to write piece {}: {}", pieceManager_->GetStorageErrorPiece().value_or(index),
                     result.error()));
    return;
  }
  const auto banned = scheduler_->OnPieceFinished(index, piece.Senders, *result);
  // A super seeder shows its next piece only once it hears of this one.
  if (*result) scheduler_->AnnounceHave(index);
  const bool seedDropped = !*result && webSeeds_ && webSeeds_->OnPieceFailed(index, piece.Senders);
  pieceManager_->GiveBack(std::move(piece));
  for (const auto& [peer, failed] : banned) places_->Ban(*peer, failed);
  if (!banned.empty() || seedDropped) publishStatus();
  if (*result && pieceManager_->IsComplete()) completed_.Stop();
}

void Downloader::checkPeersLeft() {
  // A piece still with the storage tasks may be the last one.
  if (pieceManager_->IsComplete() || stage_->InFlight() > 0 || !held_.empty() || waitingForAddresses_) return;
  // A web seed in use, resting included, is a source as a peer is.
  const bool sourcesLeft = !scheduler_->Peers().empty() || (webSeeds_ && webSeeds_->InUse() > 0);
  const std::optional<std::string> gone = places_->NoPeerLeft(sourcesLeft);
  if (!gone) return;
  if (waitWhenOutOfPeers_) {
    // A later answer of the trackers may list more.
    waitingForAddresses_ = true;
    outOfPeers_.store(true, std::memory_order_relaxed);
    common::Notice("⚠️ All peers are gone: waiting for the tracker to list more\n");
    return;
  }
  fail(fmt::format("{}: {} of {} pieces verified", *gone, pieceManager_->GetDownloaded(),
                   pieceManager_->GetWantedCount()));
}

}  // namespace torrent
