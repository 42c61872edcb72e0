#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/common/channel.hpp"
#include "internal/common/result.hpp"
#include "internal/common/stop.hpp"
#include "internal/file/mapper.hpp"
#include "internal/peer/connection.hpp"
#include "internal/pieces/manager.hpp"
#include "internal/pieces/request.hpp"
#include "internal/pieces/selector.hpp"
#include "internal/pieces/storage_stage.hpp"
#include "internal/torrent/peer_pool.hpp"
#include "internal/torrent/torrent.hpp"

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
  // A piece that a peer let time out or failed to deliver intact is not given
  // back to that peer for this long while another connected peer has it.
  std::chrono::steady_clock::duration RefuseFor = std::chrono::seconds(60);
  int MaxRequestsPerPeer = 5;
  // Connections held at once; a lost one is replaced from the peer pool.
  int MaxPeers = 5;
  // A peer that has announced no piece we lack this long after it was added
  // gives its place to another.
  std::chrono::steady_clock::duration UselessAfter = std::chrono::seconds(10);
  // Pieces a peer may deliver that fail verification before it is dropped.
  int MaxFailedPieces = 3;
  // Tasks that hash, write and flush completed pieces, side by side: enough
  // for both cores to hash while a third piece is flushed; more only queue
  // on the file's lock, which a direct write that allocates takes whole.
  int StorageTasks = 3;
  // Bytes of completed pieces that may wait for those tasks (at least one
  // piece, at most 8); beyond that, storing blocks waits.
  int64_t MaxWaitingBytes = int64_t{4} << 20;
  // The storage's file operations (a seam for tests).
  file::FileOps StorageOps = file::SystemFileOps();
};

// Dials an address and gives a started connection (or why not); woken by stop.
using DialFunc = std::function<common::Result<std::shared_ptr<peer::Connection>>(
    const std::string& address, std::stop_token stop)>;

// Ties a download together: the piece manager, the outstanding requests, the
// piece choice, one handler task per connected peer and the once-a-second
// loop that sweeps time-outs, hands out pieces, replaces lost peers and
// prints progress.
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
  // Takes over a started connection and starts its handler task. poolIndex
  // is the connection's address in the peer pool, when it came from there.
  void AddPeer(std::shared_ptr<peer::Connection> conn, std::optional<std::size_t> poolIndex = {});
  // Where replacements come from once the first connections are in: the
  // tracker's addresses, how to dial one, and the queue on which
  // `lateAttempts` earlier attempts will still report.
  void SetPeerSource(std::unique_ptr<PeerPool> pool, DialFunc dial,
                     std::shared_ptr<common::Channel<DialResult>> late, std::size_t lateAttempts);
  // Gives the stop signal, stops every connection and closes the storage.
  // Does not wait for the tasks.
  void Stop();
  // Waits until the download loop has ended (completion, failure or Stop).
  void WaitForCompletion();

  // Given once the download cannot go on (storage failed, no peer left);
  // GetFailure then says why, as the line to end the program with.
  std::stop_token FailedToken() const { return failed_.Token(); }
  std::optional<std::string> GetFailure();

  pieces::Manager& GetPieceMgr() { return *pieceManager_; }
  bool IsComplete() { return pieceManager_->IsComplete(); }
  double GetProgress() { return pieceManager_->GetProgress(); }

 private:
  using Clock = std::chrono::steady_clock;

  // One connection in the table. Identity is the connection, not the peer
  // id: two connections may come from peers with the same id.
  struct PeerEntry {
    std::shared_ptr<peer::Connection> conn;
    common::Bytes20 key{};  // the request manager's key: unique per connection
    std::string name;       // "%x" of the id's first 8 bytes, for log lines
    std::optional<std::size_t> poolIndex;
    Clock::time_point added;
    // Guarded by assignMu_:
    bool interestSent = false;
    bool choked = true;      // as last seen by the availability callback
    bool delivered = false;  // some block it sent was stored
    bool useless = false;    // dropped for having nothing we lack
    bool banned = false;     // dropped for failing verification too often
    bool warnedUnrequested = false;
    int failedPieces = 0;
    std::unordered_map<int64_t, Clock::time_point> refused;  // piece -> until
    std::set<std::pair<int64_t, int64_t>> cancelled;          // (piece, begin) whose answer we drop
  };

  // Lets the destructor wait for calls from connection tasks into this
  // object (availability callbacks, block sinks) and turn later ones away:
  // those tasks are not joined and may outlive it.
  class CallGate {
   public:
    bool Enter() {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      ++inside_;
      return true;
    }
    void Leave() {
      std::lock_guard lock(mu_);
      if (--inside_ == 0) cv_.notify_all();
    }
    void CloseAndWait() {
      std::unique_lock lock(mu_);
      closed_ = true;
      cv_.wait(lock, [&] { return inside_ == 0; });
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;  // guarded by mu_
    int inside_ = 0;       // guarded by mu_
  };

  void downloadLoop();
  void handlePeer(const std::shared_ptr<PeerEntry>& entry);
  // Stores one received block and asks the peer for more; on the peer's
  // reader task, or its handler for blocks queued before the sink was set.
  // False once the peer's intake must end (storage failed or stopping).
  bool handleBlock(const std::shared_ptr<PeerEntry>& entry, peer::PieceData& block);
  void removePeer(const std::shared_ptr<PeerEntry>& entry);
  // Ends the download with a line for the front end; first call wins.
  void fail(std::string line);

  // The once-a-second scheduling, in this order.
  void handleTimeouts();
  void dropUselessPeers();
  void makeRequests();
  void fillPlaces();
  void checkPeersLeft();

  // Under mu_ (shared at least):
  // Gives the peer one new piece and requests its blocks; false when none fits.
  bool assignPiece(PeerEntry& entry);
  // Near the end (no piece left to assign): blocks of other peers' pieces,
  // first those nobody is asked for, then, once every missing block is asked
  // for somewhere, those still outstanding elsewhere (endgame).
  void requestExtra(PeerEntry& entry);
  // After a block from the peer was stored: more of the same piece, or the
  // peer's next work at once.
  void afterBlock(PeerEntry& entry, int64_t pieceIndex);
  // Its next work for a peer that is free to take some: a new piece, or
  // blocks of other peers' pieces near the end.
  void giveWork(PeerEntry& entry);
  // On a storage task, once a completed piece was verified and stored or
  // failed verification or its write.
  void onPieceFinished(int64_t pieceIndex, const common::Result<bool>& result);
  // Another connected, unchoking peer has the piece and has not failed it lately.
  bool othersHave(const PeerEntry& entry, int64_t pieceIndex);

  // Requests the blocks of a piece that are neither stored nor outstanding,
  // as many as the peer has room for, lowest offsets first.
  void requestBlocks(PeerEntry& entry, int64_t pieceIndex, bool reportFailures);
  bool requestBlock(PeerEntry& entry, int64_t pieceIndex, const pieces::Block& block, bool reportFailures);
  // The other requests of a block just stored are withdrawn and cancelled.
  void cancelDuplicates(const PeerEntry& entry, int64_t pieceIndex, int64_t begin);
  // Makes the peer's pieces selectable again (stored blocks kept).
  void releasePieces(const PeerEntry& entry);
  void sendInterestIfUseful(PeerEntry& entry);
  // A bitfield, have, choke or unchoke of the peer was handled.
  void onAvailabilityChanged(PeerEntry& entry);
  std::vector<int64_t> piecesOf(const PeerEntry& entry);
  std::string getFileProgressSummary();
  void startTask(std::function<void()> body);
  void addPeerLocked(std::shared_ptr<peer::Connection> conn, std::optional<std::size_t> poolIndex);

  const Torrent torrent_;
  const DownloaderOptions options_;
  std::unique_ptr<pieces::Manager> pieceManager_;
  std::unique_ptr<pieces::RequestManager> requestMgr_;
  std::unique_ptr<pieces::StorageStage> stage_;  // made last in the constructor; reset first
  common::StopSignal done_;          // given once, by Stop
  common::StopSignal downloadDone_;  // given when the download loop ends
  common::StopSignal failed_;        // given once, by fail

  // Lock order, outermost first: a connection's send lock (its reader task
  // holds it while it calls the block sink and the availability callback;
  // never taken here), mu_, assignMu_, then one at a time the piece
  // manager's, the request manager's or a connection's lock. poolMu_ and
  // failMu_ are leaves: nothing is taken under them.

  // Guards connections_, byKey_ and nextKey_.
  std::shared_mutex mu_;
  std::unordered_map<const peer::Connection*, std::shared_ptr<PeerEntry>> connections_;
  std::unordered_map<std::string, std::shared_ptr<PeerEntry>> byKey_;  // by request-manager key
  uint64_t nextKey_ = 0;

  // Guards selector_, assignments_ and the PeerEntry fields marked above, and
  // makes choosing a piece and marking it pending one step.
  std::mutex assignMu_;
  pieces::PieceSelector selector_;
  std::unordered_map<int64_t, const PeerEntry*> assignments_;  // pending piece -> its peer
  // Per piece under assembly, the peers whose blocks it holds: who to
  // blame when it fails verification.
  std::unordered_map<int64_t, std::vector<std::weak_ptr<PeerEntry>>> contributors_;

  // Guards pool_, dial_, late_, lateAttempts_, spares_, dialling_ and earlyEnds_.
  std::mutex poolMu_;
  std::unique_ptr<PeerPool> pool_;
  DialFunc dial_;
  std::shared_ptr<common::Channel<DialResult>> late_;
  std::size_t lateAttempts_ = 0;
  std::vector<DialResult> spares_;  // late successes waiting for a place
  int dialling_ = 0;
  std::vector<std::pair<std::size_t, PeerOutcome>> earlyEnds_;  // before the pool was set

  std::mutex failMu_;  // guards failure_
  std::optional<std::string> failure_;

  const std::shared_ptr<CallGate> gate_ = std::make_shared<CallGate>();
  std::jthread loop_;
  // Handler and dial tasks run detached; the destructor waits for them.
  std::mutex tasksMu_;  // guards tasks_
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  std::mutex completionMu_;  // for WaitForCompletion's condition variable
  std::condition_variable_any completionCv_;
};

std::unique_ptr<Downloader> NewDownloader(const Torrent& t, std::string outputDir);

}  // namespace torrent
