#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "internal/common/channel.hpp"
#include "internal/common/result.hpp"
#include "internal/common/stop.hpp"
#include "internal/file/mapper.hpp"
#include "internal/peer/connection.hpp"
#include "internal/pieces/manager.hpp"
#include "internal/pieces/storage_stage.hpp"
#include "internal/common/mutex.hpp"
#include "internal/torrent/dialer.hpp"
#include "internal/torrent/intake_clock.hpp"
#include "internal/torrent/peer_record.hpp"
#include "internal/torrent/peer_pool.hpp"
#include "internal/torrent/places.hpp"
#include "internal/torrent/scheduler.hpp"
#include "internal/torrent/torrent.hpp"
#include "internal/webseed/source.hpp"

namespace torrent {

// The torrent's files laid end to end: paths relative to the output
// directory ("name" or "name/dir/file"), lengths and stream offsets.
std::vector<file::FileInfo> createFileInfoFromTorrent(const Torrent& t);

// The piece manager (and through it the storage) for a torrent.
std::unique_ptr<pieces::Manager> GetPieceManager(const Torrent& t, const std::string& outputDir,
                                                 file::FileOps ops = file::SystemFileOps());

struct DownloaderOptions {
  std::chrono::steady_clock::duration Tick = std::chrono::seconds(1);
  std::chrono::steady_clock::duration RequestTimeout = std::chrono::seconds(30);
  // The scheduler's limits (what they mean: Scheduler::Options).
  std::chrono::steady_clock::duration RefuseFor = Scheduler::Options{}.RefuseFor;
  int MaxRequestsPerPeer = Scheduler::Options{}.MaxRequestsPerPeer;
  int MaxFailedPieces = Scheduler::Options{}.MaxFailedPieces;
  // The whole-swarm mode: each peer is asked for what it can carry
  // (Scheduler::Options::Adaptive) rather than MaxRequestsPerPeer.
  bool Fast = false;
  // HTTP mirrors of the torrent's files (its "url-list"), fetched beside
  // the peers; used only with Fast.
  std::vector<std::string> WebSeeds;
  // How long a web seed rests after its first failure in a row (each
  // further one doubles it).
  std::chrono::steady_clock::duration WebSeedRest = webseed::Sources::Options{}.Rest;
  // How places are kept: how many, and when a peer gives its place up.
  Places::Options PlaceRules{};
  // Tasks that hash, write and flush completed pieces, side by side; 0:
  // chosen. Three are enough for both cores to hash while a third piece is
  // flushed. With Fast, up to eight while their pieces take at most 32 MiB:
  // pieces that arrive one by one then share each flush, and a task that
  // waits on the disk holds no core.
  int StorageTasks = 0;
  // Bytes of completed pieces that may wait for those tasks (at least one
  // piece, at most 8); beyond that, storing blocks waits.
  int64_t MaxWaitingBytes = int64_t{4} << 20;
  // Bytes of released pieces that may keep their stored blocks for a later
  // peer (at least one piece, at most 8); beyond that the oldest lets go.
  int64_t MaxPartialBytes = int64_t{16} << 20;
  // The storage's file operations (a seam for tests).
  file::FileOps StorageOps = file::SystemFileOps();
  // Hands the verdict on a finished piece to the network loop (a seam for
  // tests, called on the storage task; by default it does so at once).
  std::function<void(int64_t piece, bool verified, const std::function<void()>& verdict)> VerdictSeam;
};

// Ties a download together: the piece manager with its storage tasks, the
// scheduler (the record of every peer and all work in progress), the places
// (which peers are held), the peers' connections on the network loop and the
// once-a-second loop.
class Downloader {
 public:
  Downloader(const Torrent& t, std::string outputDir, DownloaderOptions options = {});
  // Stops and waits for the tasks (the program itself exits without this).
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Initialises storage and starts the download loop; a storage failure is
  // returned and no loop is started.
  common::Status Start();
  // The entry points below may be called from any task: what they touch
  // is the network loop's, so off the loop they run there and wait.
  //
  // Takes over a started connection and hooks it up (watchPeer). poolIndex
  // is the connection's address in the peer pool, when it came from there;
  // address is where it was reached (by default, the socket's remote end).
  // placed: it holds a place at once; otherwise it waits for one.
  void AddPeer(std::shared_ptr<peer::Connection> conn, std::optional<std::size_t> poolIndex = {},
               std::string address = {}, bool placed = true);
  // Where replacements come from once the first connections are in: the
  // tracker's addresses and the dialer, whose attempts still out report to
  // the download from then on. Handed to the network loop.
  void SetPeerSource(std::unique_ptr<PeerPool> pool, std::shared_ptr<Dialer> dialer);
  // Addresses a later announce listed (PeerPool::Add), handed to the
  // network loop; the places dial them as connections free up.
  void AddAddresses(std::vector<std::string> addresses);
  // While a later announce may still list addresses (none of the first
  // connected), running out of peers does not end the download; the wait
  // ends with EndWaitForAddresses, which fails it with the line given, if
  // any. Both are handed to the network loop.
  void WaitForAddresses();
  void EndWaitForAddresses(std::optional<std::string> failure = {});
  // From now on running out of peers mid-run waits the same way (and says
  // so, with Status::OutOfPeers) instead of ending the download: the front
  // end asks the trackers, and ends the wait with EndWaitForAddresses once
  // a peer is back, or with GiveUpWaitForAddresses.
  void WaitWhenOutOfPeers();
  // Ends such a wait for good: without a peer by now, the download ends as
  // it would have.
  void GiveUpWaitForAddresses();
  // Gives the stop signal, stops every connection and closes the storage.
  // Off the loop it waits, a moment at most, for the connections to end,
  // so that their last lines come before the caller's; it never waits for
  // the tasks.
  void Stop();
  // Waits until the download loop has ended (completion, failure or Stop).
  void WaitForCompletion();

  // Given once the download cannot go on (storage failed, no peer left);
  // GetFailure then says why, as the line to end the program with.
  std::stop_token FailedToken() const { return failed_.Token(); }
  // Given once every piece is verified and written, as the verdict on the
  // last one is settled: what a front end that ends at once waits on.
  std::stop_token CompletedToken() const { return completed_.Token(); }
  std::optional<std::string> GetFailure();

  pieces::Manager& GetPieceMgr() { return *pieceManager_; }
  // What the status line shows: every block's bytes received so far, and
  // how many peers are asked for blocks (those holding places) and
  // connected. Any thread, without waiting on the loop: what the loop
  // published last.
  struct Status {
    int64_t ReceivedBytes = 0;
    std::size_t Downloading = 0;
    std::size_t Connected = 0;
    // Some address of the peer source was never dialled.
    bool AddressesLeft = false;
    // Web seeds still in use: neither dropped nor out of tries.
    std::size_t WebSeeds = 0;
    // Some dial of the peer source is still out.
    bool Dialling = false;
    // Out of peers mid-run, waiting (WaitWhenOutOfPeers).
    bool OutOfPeers = false;
  };
  Status GetStatus();
  // How many places and connections it keeps: the first connections are
  // made to match.
  const Places::Options& PlaceRules() const { return options_.PlaceRules; }
  Scheduler& GetScheduler() { return *scheduler_; }
  bool IsComplete() { return pieceManager_->IsComplete(); }
  double GetProgress() { return pieceManager_->GetProgress(); }

 private:
  using Clock = std::chrono::steady_clock;

  // The once-a-second loop, a coroutine on the network loop.
  asio::awaitable<void> downloadLoop();
  // Hooks the peer's connection up: its blocks, its news and its end are
  // handled on the network loop as they come.
  void watchPeer(const std::shared_ptr<PeerRecord>& peer);
  // Stores one received block and gives the peer more work; on the peer's
  // reader task (the network loop), also for blocks queued before the sink
  // was set.
  // False once the peer's intake must end (storage failed or stopping).
  bool handleBlock(PeerRecord& peer, peer::PieceData& block);
  // Hands a completed piece to the storage queue: Taken, Closed (stopping:
  // it is dropped) or Full, also while another waits, as pieces queue in
  // the order they completed; the caller then holds it.
  common::OfferStatus offer(pieces::CompletedPiece& piece);
  // A completed piece that found the storage queue full waits here, and the
  // peer whose block completed it is not read meanwhile: its next blocks
  // could not be stored either. On the loop.
  void holdPiece(PeerRecord& peer, pieces::CompletedPiece piece);
  // A piece a web seed completed, on the way a peer's takes: queued, or
  // held while the queue is full (the seeds start no range meanwhile).
  // False once the storage takes no more.
  bool submitFromSeed(pieces::CompletedPiece&& piece);
  // Queues what waits, oldest first, while there is room; each peer whose
  // pieces are all queued is read again. On the loop, when a storage task
  // has made room.
  void submitHeld();
  // Whether the web seeds may start a range: while few enough completed
  // pieces wait for the disk.
  bool seedsMayFetch() const;
  static constexpr int64_t kSeedsAheadOfDisk = int64_t{8} << 20;
  void removePeer(const std::shared_ptr<PeerRecord>& peer);
  // On the network loop, once a storage task has verified and stored a
  // completed piece, or it failed verification or its write; the piece's
  // senders are blamed and its memory goes back to the manager.
  void onPieceFinished(pieces::CompletedPiece& piece, const common::Result<bool>& result);
  // What GetStatus returns, published for other threads; on the loop,
  // after whatever may change it (a tick at most behind the places').
  void publishStatus();
  // Ends the download with a line for the front end; first call wins.
  void fail(std::string line);
  void checkPeersLeft();
  std::string getFileProgressSummary();
  // A hold the destructor waits for: what dials hold until they report.
  std::shared_ptr<void> hold();

  const Torrent torrent_;
  const DownloaderOptions options_;
  common::StopSignal done_;          // given once, by Stop
  common::StopSignal downloadDone_;  // given when the download loop ends
  common::StopSignal peersGone_;     // given once stopped with every connection ended
  common::StopSignal failed_;        // given once, by fail
  common::StopSignal completed_;     // given once every piece is verified and written
  std::unique_ptr<pieces::Manager> pieceManager_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<Places> places_;
  std::unique_ptr<webseed::Sources> webSeeds_;  // with Fast and web seeds only; the loop's
  std::unique_ptr<pieces::StorageStage> stage_;  // made last in the constructor; reset first

  // The scheduler, the places and the piece manager's tables are the
  // loop's, with no lock. failMu_, tasksMu_ and completionMu_ are leaves:
  // nothing else is taken while one is held.
  common::Mutex failMu_;
  std::optional<std::string> failure_ GUARDED_BY(failMu_);

  struct Held {
    std::weak_ptr<PeerRecord> peer;  // empty for a web seed's piece
    pieces::CompletedPiece piece;
  };
  std::deque<Held> held_;  // the loop's
  // Peers that came while pieces were held: not read until none is, or
  // each would complete a piece more to hold, and a peer that comes and
  // goes again and again would grow the memory without bound. The loop's.
  std::vector<std::weak_ptr<PeerRecord>> heldBack_;
  // False once the destructor has begun: what connections, dials and the
  // storage tasks post to the loop may outlive this object. The loop's.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::atomic<int64_t> receivedBytes_{0};
  // Written by publishStatus on the loop.
  std::atomic<std::size_t> downloading_{0};
  std::atomic<std::size_t> connected_{0};
  std::atomic<bool> addressesLeft_{false};
  std::atomic<std::size_t> webSeedsInUse_{0};
  std::atomic<bool> dialling_{false};
  std::atomic<bool> outOfPeers_{false};
  // The download loop's timer; shared with what Stop posts to cancel it,
  // which may run after this object is gone.
  const std::shared_ptr<asio::steady_timer> tick_;
  bool loopStarted_ = false;
  bool waitingForAddresses_ = false;  // the loop's
  bool waitWhenOutOfPeers_ = false;   // the loop's
  // Dials still out; the destructor waits for them.
  common::Mutex tasksMu_;
  std::condition_variable_any tasksCv_;
  int tasks_ GUARDED_BY(tasksMu_) = 0;
  common::Mutex completionMu_;  // guards nothing: WaitForCompletion's condition variable needs one
  std::condition_variable_any completionCv_;
};

std::unique_ptr<Downloader> NewDownloader(const Torrent& t, std::string outputDir);

}  // namespace torrent
