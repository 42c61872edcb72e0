#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "internal/file/mapper.hpp"
#include "internal/pieces/manager.hpp"
#include "internal/pieces/piece.hpp"
#include "internal/webseed/fetcher.hpp"

namespace webseed {

// The web seeds of one download, a source beside its peers. Each seed in
// use claims runs of consecutive pieces nobody fetches, asks for them in
// ranges that cover several pieces (one request per file a run touches),
// and stores their blocks as its own sender; the pieces it completes go the
// way a peer's do. A seed that fails rests and is tried again, a bounded
// number of times; one that sends a piece failing its hash is not used
// again. Everything here is the network loop's, with no lock.
class Sources {
 public:
  // Takes a completed piece on to be hashed and written (or held until the
  // storage has room); false once the storage takes no more.
  using Submit = std::function<bool(pieces::CompletedPiece&&)>;

  struct Options {
    // The rest after a seed's first failure in a row; each further one in a
    // row doubles it.
    std::chrono::steady_clock::duration Rest = std::chrono::seconds(30);
    // Whether bytes may come in (false while completed pieces wait for the
    // disk): no range starts, and running ones pause, so a seed's memory
    // follows the disk, not the link. Tick lets them go on.
    std::function<bool()> MayFetch;
    // With no free piece left: a piece the peers are fetching that a seed
    // may fetch as well (the endgame), -1 for none; `held` names those a
    // seed has already. None: the seeds stop at the free pieces. (A range
    // also passes through the pieces peers fetch, as MayShare allows.)
    std::function<int64_t(const std::function<bool(int64_t)>& held)> TakeOver;
    // Whether a piece that peers fetch may come from a seed as well (false
    // for one that is to come from one peer alone). None: any may.
    std::function<bool(int64_t piece)> MayShare;
    // A seed stored a block of a piece it took over: the peers asked for it
    // are to be told.
    std::function<void(int64_t piece, int64_t begin, bool completed)> Stored;
  };

  // urls: the seeds' addresses, in the torrent's order; files: the
  // torrent's layout. The manager and the loop outlive this object.
  Sources(asio::io_context& loop, std::vector<std::string> urls, std::vector<file::FileInfo> files,
          int64_t pieceLength, pieces::Manager& manager, Submit submit, Options options);
  // Ends every fetch (Stop).
  ~Sources();
  Sources(const Sources&) = delete;
  Sources& operator=(const Sources&) = delete;

  // Starts ranges where a seed may: its rest is over and it has room for
  // one. Also runs by itself as ranges complete.
  void Tick();
  // Ends every fetch and lets its pieces go to the others; nothing starts
  // after it.
  void Stop();
  // A piece failed its hash: a seed that sent all of it is not used again
  // (of several senders, none is known to have spoiled it). True when a
  // seed was dropped.
  bool OnPieceFailed(int64_t index, std::span<const pieces::SenderId> senders);
  // Seeds in use: neither dropped nor out of tries, at most kMaxInUse.
  std::size_t InUse() const;

  static constexpr std::size_t kMaxInUse = 4;

 private:
  using Clock = std::chrono::steady_clock;

  // One fetch of a run: the share of one file, its bytes in order.
  struct Part {
    Fetcher::Id id = 0;
    int64_t at = 0;  // where its next byte lands, from the run's first byte
    int64_t length = 0;
    bool paused = false;
    bool zeros = false;  // padding: filled here, not fetched
  };
  // A block whose bytes come in more than one hand-over: the sink's chunks
  // fall anywhere, and a block may span two files.
  struct Staged {
    int64_t start = 0;  // in the torrent
    int64_t filled = 0;
    std::unique_ptr<uint8_t[]> bytes;
  };
  struct Run {
    uint64_t serial = 0;
    int64_t first = 0;
    int64_t count = 0;
    int64_t length = 0;
    std::vector<int64_t> shared;  // pieces peers fetch too: they stay theirs
    std::vector<Part> parts;
    std::size_t left = 0;  // fetches not done yet
    std::vector<Staged> staged;  // a few at most: a block per part at a time
    Clock::time_point started;
  };
  enum class State { Ready, Resting, Dropped };
  struct Sample {
    Clock::time_point start, end;
    int64_t bytes = 0;
  };
  struct Seed {
    std::string url;
    std::string shown;  // escaped, for the log
    pieces::SenderId id = pieces::kUnknownSender;
    std::size_t index = 0;  // in seeds_
    std::list<Run> runs;  // at most kInFlight
    State state = State::Ready;
    Clock::time_point restUntil;
    int failures = 0;  // in a row
    bool announced = false;
    int64_t next = 0;  // where its next run is looked for: ranges in file order
    std::deque<Sample> samples;  // its last ranges, for its rate
  };

  // Starts ranges for the seed while it has room and there are pieces.
  void fill(Seed& seed);
  bool startRun(Seed& seed);
  // The size of the seed's next range, in pieces.
  int64_t nextRunPieces(const Seed& seed) const;
  // Its bytes per second over its last ranges; none before its first.
  static std::optional<double> rate(const Seed& seed);
  void onFetched(std::size_t seedIndex, uint64_t serial, const FetchResult& result);
  // A fetch's sink: stores each block as soon as its bytes are all here.
  SinkAnswer take(std::size_t seedIndex, uint64_t serial, std::size_t part, std::span<const uint8_t> data);
  // Lays the part's next bytes into their blocks; false once the storage
  // takes no more.
  bool consume(const Seed& seed, Run& run, Part& part, std::span<const uint8_t> data);
  // Whether the torrent's byte at `at` belongs to a padding file.
  bool isPadding(int64_t at) const;
  // Adds bytes to a block that comes in several hand-overs; stores it once whole.
  bool stage(const Seed& seed, Run& run, int64_t index, int64_t begin, int64_t length, int64_t into,
             std::span<const uint8_t> bytes);
  // Stores a whole block unless it is there already; false once the storage takes no more.
  bool store(const Seed& seed, const Run& run, int64_t index, int64_t begin, std::span<const uint8_t> bytes);
  // Some seed's run covers the piece.
  bool holds(int64_t index) const;
  static bool isShared(const std::vector<int64_t>& shared, int64_t index);
  // Lets go of the pieces a run claimed (not those it shares with peers).
  void releaseOwn(int64_t first, int64_t count, const std::vector<int64_t>& shared);
  // Up to `most` pieces in a row from `first` on, the free ones claimed and
  // those that peers fetch taken over (into `shared`); `free` pieces from
  // `first` are known to be free. Returns how many.
  int64_t claim(int64_t first, int64_t free, int64_t most, std::vector<int64_t>& shared);
  // Lets fetches paused for the disk go on, once it has caught up.
  void resume(Seed& seed);
  // Its ranges are all in: the seed's rate learns from it.
  void finishRun(Seed& seed, std::list<Run>::iterator run);
  void failed(Seed& seed, const FetchResult& result);
  // Cancels the seed's fetches and hands its pieces back.
  void dropRuns(Seed& seed);

  const std::vector<file::FileInfo> files_;
  const int64_t pieceLength_;
  const int64_t totalLength_;
  pieces::Manager& manager_;
  const Submit submit_;
  const Options options_;
  std::deque<Seed> seeds_;  // not moved once made: fetches' reports find theirs by index
  uint64_t serial_ = 0;
  bool stopped_ = false;
  bool storageClosed_ = false;  // a completed piece was refused: the download is ending
  std::vector<std::unique_ptr<uint8_t[]>> spareBlocks_;  // staged blocks' buffers, kept for the next
  // False once the destructor has begun: a cancelled fetch's report may come after.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Fetcher fetcher_;  // last: its transfers end before what their sinks use goes
};

}  // namespace webseed
