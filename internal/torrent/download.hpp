#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/common/stop.hpp"
#include "internal/file/mapper.hpp"
#include "internal/peer/connection.hpp"
#include "internal/pieces/manager.hpp"
#include "internal/pieces/request.hpp"
#include "internal/pieces/selector.hpp"
#include "internal/torrent/torrent.hpp"

namespace torrent {

// The torrent's files laid end to end: paths relative to the output
// directory ("name" or "name/dir/file"), lengths and stream offsets.
std::vector<file::FileInfo> createFileInfoFromTorrent(const Torrent& t);

// The piece manager (and through it the storage) for a torrent.
std::unique_ptr<pieces::Manager> GetPieceManager(const Torrent& t, const std::string& outputDir);

struct DownloaderOptions {
  std::chrono::steady_clock::duration Tick = std::chrono::seconds(1);
  std::chrono::steady_clock::duration RequestTimeout = std::chrono::seconds(30);
  // A piece that a peer let time out or failed to deliver intact is not given
  // back to that peer for this long, so another peer gets the chance first.
  std::chrono::steady_clock::duration RefuseFor = std::chrono::seconds(60);
  int MaxRequestsPerPeer = 5;
};

// Ties a download together: the piece manager, the outstanding requests, the
// piece choice, one handler task per connected peer and the once-a-second
// loop that sweeps time-outs, hands out pieces and prints progress.
class Downloader {
 public:
  Downloader(const Torrent& t, std::string outputDir, DownloaderOptions options = {});
  // Stops and waits for the tasks (the program itself exits without this).
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Initialises storage and starts the download loop; reports its own failure.
  void Start();
  // Takes over a started connection and starts its handler task.
  void AddPeer(std::shared_ptr<peer::Connection> conn);
  // Gives the stop signal, stops every connection and closes the storage.
  // Does not wait for the tasks.
  void Stop();
  // Waits until the download loop has ended (completion or Stop).
  void WaitForCompletion();

  pieces::Manager& GetPieceMgr() { return *pieceManager; }
  bool IsComplete() { return pieceManager->IsComplete(); }
  double GetProgress() { return pieceManager->GetProgress(); }

 private:
  void downloadLoop();
  void handlePeer(const std::shared_ptr<peer::Connection>& conn);
  void RemovePeer(const std::shared_ptr<peer::Connection>& conn);

  // The once-a-second scheduling: withdraws requests older than the time-out,
  // then visits every peer (releases a choking peer's pieces, tops up the
  // requests of its pieces, gives it a new piece when it has room).
  void handleTimeouts();
  void makeRequests();
  // Gives conn one new piece and requests its blocks; false when none fits.
  bool assignPiece(peer::Connection& conn);
  // Requests the blocks of a piece that are neither stored nor outstanding,
  // as many as the peer has room for, lowest offsets first.
  void requestBlocks(peer::Connection& conn, int64_t pieceIndex, bool reportFailures);
  // After a block from conn was stored: more blocks of the same piece, or,
  // when that piece is finished, the peer's next piece at once.
  void afterBlock(peer::Connection& conn, int64_t pieceIndex);
  // Makes conn's pieces selectable again (stored blocks kept).
  void releasePieces(const peer::Connection& conn);
  void sendInterestIfUseful(peer::Connection& conn);
  std::vector<int64_t> piecesOf(const peer::Connection& conn);
  std::string getFileProgressSummary();

  using Clock = std::chrono::steady_clock;

  const Torrent torrent;
  const DownloaderOptions options;
  std::unique_ptr<pieces::Manager> pieceManager;
  std::unique_ptr<pieces::RequestManager> requestMgr;
  common::StopSignal done;          // given once, by Stop
  common::StopSignal downloadDone;  // given when the download loop ends

  // Outermost lock. Guards connections and handlers.
  std::shared_mutex mu;
  // Keyed by the whole 20-byte peer id: peers of one client share a prefix.
  std::unordered_map<std::string, std::shared_ptr<peer::Connection>> connections;
  std::vector<std::jthread> handlers;

  // Taken after mu and before the piece manager's lock; nothing else is
  // taken under it. Guards selector, assignments, refused and interestSent,
  // and makes choosing a piece and marking it pending one step.
  std::mutex assignMu;
  pieces::PieceSelector selector;
  // Pending pieces and the peer each was given to (identity only: an entry
  // is dropped before its connection goes).
  std::unordered_map<int64_t, const peer::Connection*> assignments;
  std::unordered_map<const peer::Connection*, std::unordered_map<int64_t, Clock::time_point>> refused;
  std::unordered_set<const peer::Connection*> interestSent;

  std::jthread loop;
  std::mutex completionMu;  // for WaitForCompletion's condition variable
  std::condition_variable_any completionCv;
};

std::unique_ptr<Downloader> NewDownloader(const Torrent& t, std::string outputDir);

}  // namespace torrent
