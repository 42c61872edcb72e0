#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "internal/common/buffer.hpp"
#include "internal/common/channel.hpp"
#include "internal/common/mutex.hpp"
#include "internal/common/result.hpp"
#include "internal/common/stop.hpp"
#include "internal/peer/handshake.hpp"
#include "internal/peer/message.hpp"
#include "internal/peer/protocol.hpp"

namespace peer {

inline constexpr std::size_t kRequestQueueCapacity = 100;
inline constexpr std::size_t kPieceQueueCapacity = 100;
inline constexpr std::chrono::seconds kKeepAliveInterval{120};

// One block request waiting to be sent, or the cancel of one.
struct RequestItem {
  int64_t PieceIndex = 0;
  int64_t Begin = 0;
  int64_t Length = 0;
  bool Cancel = false;
};

// The longest frame body to accept for a torrent of numPieces pieces: its
// bitfield with the message id, or the default limit where that is larger.
inline std::size_t MaxFrameSizeFor(int64_t numPieces) {
  const auto bitfield = static_cast<std::size_t>((std::max<int64_t>(numPieces, 0) + 7) / 8) + 1;
  return std::max(kDefaultMaxFrameSize, bitfield);
}

struct ConnectionOptions {
  // Longest frame body accepted; must admit a 16393-byte piece message and
  // the torrent's bitfield (ceil(pieces / 8) + 1).
  std::size_t MaxFrameSize = kDefaultMaxFrameSize;
  std::chrono::steady_clock::duration KeepAliveInterval = kKeepAliveInterval;
  // The torrent's piece count, so that a peer announcing its pieces with
  // have messages alone (no bitfield) is recorded; 0 = unknown.
  int64_t NumPieces = 0;
  // Longest wait for the remote's next bytes, and for a write to finish:
  // a path that died gives itself away. The places let a silent peer go
  // sooner; this bounds what nothing else judges.
  std::chrono::steady_clock::duration ReadTimeout = std::chrono::minutes(5);
  std::chrono::steady_clock::duration WriteTimeout = std::chrono::seconds(60);
};

// A running peer, on the network loop: a reader task reads frames and
// hands them to its protocol state, with no hand-over to another task on a block's way; a
// message task writes what is queued (requests, cancels, interested
// messages) and keep-alives, one write at a time. Shared by its creator and
// its own tasks, which keep it alive until they end; Stop never waits for
// them.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The remote's peer id. Set by the creator before Start; read-only after.
  common::Bytes20 ID{};
  // The round trip its handshake took, handed over from the dial's
  // Dialed::HandshakeRoundTrip; the one copy that outlives the dial. Set by
  // the creator before Start, zero when unknown.
  std::chrono::steady_clock::duration HandshakeRoundTrip{};

  ~Connection();

  // Starts the reader and message tasks; returns at once. Once only.
  void Start();
  // Ends the connection: marks it stopped, gives the stop signal, closes
  // the piece queue and the socket. Any number of times, from any task;
  // never waits for the connection's tasks.
  void Stop();

  // Queues one block request without waiting. Fails with "connection
  // stopped", "peer is choking us", "connection closed" or "request queue
  // full".
  common::Status RequestPiece(int64_t pieceIndex, int64_t begin, int64_t length);
  // Queues a cancel for a block requested earlier, without waiting; a full
  // queue drops it (the answer, if it comes, is then dropped by the caller).
  void CancelRequest(int64_t pieceIndex, int64_t begin, int64_t length);

  // Received blocks; closed by Stop (queued blocks stay receivable).
  common::Channel<PieceData>& GetPieceData() { return pieceQueue; }

  // Where received blocks go instead of the piece queue once set: called on
  // the reader task (the network loop), with no lock of the connection
  // held, before the frames that followed the block are handled. A block
  // taken straight from the frame costs no hand-over to another task, and
  // the requests it leads to leave once the batch is handled. The sink may
  // wait (the loop then waits too); Stop drops it. Keep no owning reference
  // to the Connection in it.
  using BlockSink = std::function<void(PieceData&&)>;
  void SetBlockSink(BlockSink sink);

  // Whether the remote has a piece below totalPieces that is not marked
  // true in completedPieces. False until its bitfield arrives.
  bool IsUseful(const std::unordered_map<int64_t, bool>& completedPieces, int64_t totalPieces);

  bool IsConnected();
  bool IsStopped();
  bool IsChoked();
  // Neither stopped nor choked by the remote, read under one lock: what the
  // scheduler asks before each request.
  bool CanRequest();
  bool IsInteresting();
  // A copy of the remote's bitfield; empty until it sends one.
  std::vector<uint8_t> GetBitfield();
  // The same into a buffer the caller keeps: once it has grown, a copy
  // allocates nothing.
  void CopyBitfield(std::vector<uint8_t>& into);
  // Whether the remote has announced the piece.
  bool HasPiece(int64_t index);
  // When bytes of a block last arrived before the block was whole (unset
  // before any): a block on a slow link takes seconds, and is coming.
  std::optional<std::chrono::steady_clock::time_point> PartialBlockAt() const;
  // Since when it has waited for the remote with nothing arriving, not even
  // a keep-alive or bytes of a block still coming: a path that died without
  // a word shows as a time that stops moving. Unset before it starts and
  // while it handles what arrived (a block handed to storage waits on our
  // disk, not on the remote).
  std::optional<std::chrono::steady_clock::time_point> QuietSince() const;

  // The remote end of the socket ("1.2.3.4:6881"), empty once stopped.
  std::string RemoteAddress();

  // Sets Interesting and queues an interested message, which the message
  // task writes before the requests queued after it. Safe from any task.
  common::Status SendInterested();

  // Called on the reader task after a bitfield, a have, a choke or an
  // unchoke has been handled, with the connection's lock not held. May be
  // set at any time; Stop drops it. Keep no owning reference to the
  // Connection in it.
  void SetOnAvailabilityChanged(std::function<void()> callback);

  // Runs once, on the network loop, when the reader task has ended (the
  // connection is stopped by then); set after that, it is posted to the
  // loop at once. Stop keeps it. Keep no owning reference to the Connection
  // in it.
  void SetOnEnded(std::function<void()> callback);
  // Back-pressure: while paused the reader hands no frame on and reads no
  // more bytes; the frames it has read wait, in order, for ResumeReading.
  // The read deadline does not run and QuietSince is unset meanwhile: the
  // wait is on our disk, not on the remote. Either may be called from the
  // block sink, whose batch then waits from its next frame on. On the loop.
  void PauseReading();
  void ResumeReading();

  // Runs body on the network loop, after what the reader task is doing now:
  // there it cannot interleave with the handling of a frame.
  void RunOnLoop(std::function<void()> body);

 private:
  using Clock = std::chrono::steady_clock;
  friend std::shared_ptr<Connection> NewConnection(asio::ip::tcp::socket, ConnectionOptions);
  // stopped: the socket could not be had; the connection is stopped from
  // the start.
  Connection(asio::ip::tcp::socket socket, std::string remote, bool stopped, ConnectionOptions options);

  // The connection's tasks, as coroutines on the network loop; each keeps
  // the connection alive through `self` until it ends.
  static asio::awaitable<void> readLoop(std::shared_ptr<Connection> self);
  static asio::awaitable<void> writeLoop(std::shared_ptr<Connection> self);
  // Cancels the socket's operation whose deadline has passed.
  static asio::awaitable<void> watchDeadlines(std::shared_ptr<Connection> self);
  // Serializes what waits to go into sendBuffer: interested messages,
  // queued requests and cancels in queue order, and the keep-alive when
  // due. Returns the bytes used. On the loop.
  std::size_t takeQueued(bool keepAlive);
  // Lets the writer look at the queue again: from any task (it posts to the
  // loop) or, with onLoop, from the loop itself.
  void wakeWriter(bool onLoop = false);
  // The protocol state's answer to one message; a block is left in
  // handled for the caller to deliver.
  common::Status handleMessage(const std::optional<Message>& msg, Handled& handled);
  common::Status deliverBlock(PieceData&& block);
  void clearPendingRequests();
  void notifyAvailability();
  // Returns once reading is no longer paused or the connection stops.
  asio::awaitable<void> waitWhilePaused();
  // Closes the socket and ends every wait of the tasks; on the loop.
  void closeOnLoop();
  // The reader task has ended: runs the end callback. On the loop.
  void ended();
  common::Error ioError(const std::error_code& ec, bool read) const;

  const ConnectionOptions options;
  asio::io_context& loop;
  // Used on the loop only; Stop's shutdown of its descriptor aside, which
  // is safe from any task because the descriptor is closed on the loop,
  // after Stop.
  asio::ip::tcp::socket socket;
  int fd = -1;
  const std::string remote;  // the socket's remote end, read when it was made
  FrameReader reader;        // the loop's
  asio::steady_timer wake;   // the writer waits on it; cancelled to wake it
  asio::steady_timer watchdog;
  // The deadlines of the read and the write under way (max: none). On the loop.
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();
  bool timedOut = false;  // the watchdog cancelled an operation; on the loop
  // PauseReading's; the reader waits on resumeWake, cancelled to wake it.
  bool paused = false;
  asio::steady_timer resumeWake;
  bool requestsInWrite = false;  // the write under way carries requests; on the loop
  // A wake is posted and not yet run: at most one at a time.
  std::atomic<bool> wakePosted{false};
  // Interested messages asked for and not yet written.
  std::atomic<int> interestedPending{0};

  common::Channel<RequestItem> requestQueue{kRequestQueueCapacity};  // never closed
  common::Channel<PieceData> pieceQueue{kPieceQueueCapacity};        // closed by Stop
  common::StopSignal done;

  // What the writer sends in one write: every queued request fits, with a
  // few interested messages and a keep-alive. The loop's, and never touched
  // while a write from it is under way.
  static constexpr std::size_t kInterestedPerWrite = 16;
  std::array<uint8_t, kRequestQueueCapacity * kRequestFrameSize + kInterestedPerWrite * 5 + 4> sendBuffer{};
  // The frames the reader takes in one pass, kept so the batch allocates
  // nothing once grown. The loop's.
  std::vector<std::optional<Message>> readBatch;
  std::atomic<bool> started{false};
  // PartialBlockAt, as steady-clock ticks since its epoch (0: none yet).
  std::atomic<std::chrono::steady_clock::rep> partialBlockAt{0};
  // QuietSince without the partial block, in the same ticks (0: unset). Set
  // by the reader before each wait for input, and cleared when it returns.
  std::atomic<std::chrono::steady_clock::rep> readingSince{0};
  std::string name;  // "%x" of ID in log lines; fixed by Start

  // Lock order: mu and callbackMu are leaves: no other lock is taken under
  // either (the piece queue's non-blocking offer aside), and neither is
  // held while a callback runs, so the coordinator may call in from under
  // its own locks.
  // Guards connected, stopped, and what the remote and we told each other.
  common::SharedMutex mu;
  bool connected GUARDED_BY(mu) = true;
  bool stopped GUARDED_BY(mu) = false;
  Protocol protocol GUARDED_BY(mu){options.NumPieces};

  // Guards onAvailabilityChanged and blockSink; never held while calling either.
  common::Mutex callbackMu;
  std::function<void()> onAvailabilityChanged GUARDED_BY(callbackMu);
  std::shared_ptr<const BlockSink> blockSink GUARDED_BY(callbackMu);
  std::function<void()> onEnded GUARDED_BY(callbackMu);
  bool readerEnded GUARDED_BY(callbackMu) = false;
};

// A connection over a handshaken socket of the network loop, not yet
// started. The caller sets ID.
std::shared_ptr<Connection> NewConnection(asio::ip::tcp::socket socket, ConnectionOptions options = {});

}  // namespace peer
