#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "internal/common/buffer.hpp"
#include "internal/common/channel.hpp"
#include "internal/common/loop_clock.hpp"
#include "internal/common/result.hpp"
#include "internal/common/stop.hpp"
#include "internal/peer/extension.hpp"
#include "internal/peer/handshake.hpp"
#include "internal/peer/message.hpp"
#include "internal/peer/protocol.hpp"

namespace peer {

// Requests and cancels queued unsent at most; with the extensions on, the
// most requests a remote is asked to queue, each with its cancel.
inline constexpr std::size_t kRequestQueueCapacity = 100;
inline constexpr std::size_t kExtendedRequestQueueCapacity = 2 * kMaxRequestLimit;
// Requests and cancels one write carries; what is left goes in the next.
inline constexpr std::size_t kRequestsPerWrite = 100;
// Unsent haves a connection keeps; SendHave drops what comes past them.
inline constexpr std::size_t kHavesQueued = 4096;
// On a fast link each send costs the loop more than the bytes it carries
// (on loopback it runs the remote's receive as well): while the remote
// still has kHoldWhileOut requests to serve, new requests wait until
// kRequestsToGather of them are queued, or kRequestHoldLimit has passed.
inline constexpr std::size_t kRequestsToGather = 16;
inline constexpr int64_t kHoldWhileOut = 64;
inline constexpr std::chrono::milliseconds kRequestHoldLimit{2};
inline constexpr std::size_t kPieceQueueCapacity = 100;
inline constexpr std::chrono::seconds kKeepAliveInterval{120};
// Requests a remote is taken to queue at once when its extension handshake
// names no limit of its own.
inline constexpr int kDefaultRemoteRequestLimit = 250;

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
  // Offer the extension protocol and the fast extension in the handshake,
  // and speak them with a remote that offers them too.
  bool Extensions = false;
};

// A running peer, on the network loop: a reader task reads frames and
// hands them to its protocol state, with no hand-over to another task on a
// block's way; a message task writes what is queued (requests, cancels,
// interested messages) and keep-alives, one write at a time. Shared by its
// creator and its own tasks, which keep it alive until they end; Stop never
// waits for them. Every method but Stop is called on the loop, which alone
// owns its state: it has no lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The remote's peer id. Set by the creator before Start; read-only after.
  common::Bytes20 ID{};
  // The round trip its handshake took, handed over from the dial's
  // Dialed::HandshakeRoundTrip; the one copy that outlives the dial. Set by
  // the creator before Start, zero when unknown.
  std::chrono::steady_clock::duration HandshakeRoundTrip{};
  // The reserved bits of the remote's handshake, handed over from the
  // dial's Dialed::RemoteBits: with Extensions on, what both offered is
  // spoken. Set by the creator before Start.
  Reserved RemoteBits{};

  ~Connection();

  // Starts the reader and message tasks; returns at once. Once only.
  void Start();
  // Ends the connection: marks it stopped, gives the stop signal, closes
  // the piece queue and the socket. Any number of times, from any thread;
  // never waits for the connection's tasks. Off the loop, the rest (the
  // callbacks dropped, the socket closed) is posted to it.
  void Stop();

  // Queues one block request without waiting. Fails with "connection
  // stopped", "peer is choking us" (unless the piece is allowed fast) or
  // "request queue full".
  common::Status RequestPiece(int64_t pieceIndex, int64_t begin, int64_t length);
  // Requests and cancels RequestPiece and CancelRequest queue unsent at
  // most: kExtendedRequestQueueCapacity with Extensions on, else
  // kRequestQueueCapacity.
  std::size_t RequestQueueCapacity() const { return requestCapacity; }
  // Queues a cancel for a block requested earlier, without waiting; a full
  // queue drops it (the answer, if it comes, is then dropped by the caller).
  void CancelRequest(int64_t pieceIndex, int64_t begin, int64_t length);

  // Received blocks while no sink is set; closed by Stop (queued blocks
  // stay receivable). Its own lock makes it readable from any thread.
  common::Channel<PieceData>& GetPieceData() { return pieceQueue; }

  // Where received blocks go instead of the piece queue once set: called on
  // the reader task, before the frames that followed the block are
  // handled. A block taken straight from the frame costs no hand-over to
  // another task, and the requests it leads to leave once the batch is
  // handled. The sink may replace itself or stop the connection; Stop
  // drops it. Keep no owning reference to the Connection in it.
  using BlockSink = std::function<void(PieceData&&)>;
  void SetBlockSink(BlockSink sink);

  // Whether the remote has a piece below totalPieces that is not marked
  // true in completedPieces. False until its bitfield arrives.
  bool IsUseful(const std::unordered_map<int64_t, bool>& completedPieces, int64_t totalPieces) const;

  bool IsConnected() const { return !IsStopped(); }
  bool IsStopped() const { return noSocket || done.IsStopped(); }
  bool IsChoked() const { return protocol.Choked(); }
  // Neither stopped nor choked by the remote: what the scheduler asks
  // before each request.
  bool CanRequest() const { return !IsStopped() && !protocol.Choked(); }
  bool IsInteresting() const { return protocol.Interesting(); }
  // A copy of the remote's bitfield; empty until it sends one.
  std::vector<uint8_t> GetBitfield() const { return protocol.Bitfield(); }
  // The same into a buffer the caller keeps: once it has grown, a copy
  // allocates nothing.
  void CopyBitfield(std::vector<uint8_t>& into) const;
  // Whether the remote has announced the piece.
  bool HasPiece(int64_t index) const { return protocol.HasPiece(index); }
  // When bytes of a block last arrived before the block was whole (unset
  // before any): a block on a slow link takes seconds, and is coming.
  // On the steady clock, which the places and the scheduler read.
  std::optional<std::chrono::steady_clock::time_point> PartialBlockAt() const {
    if (!partialBlockAt) return std::nullopt;
    return common::LoopClock::ToSteady(*partialBlockAt);
  }
  // Since when it has waited for the remote with nothing arriving, not even
  // a keep-alive or bytes of a block still coming: a path that died without
  // a word shows as a time that stops moving. Unset before it starts and
  // while it handles what arrived (a block handed to storage waits on our
  // disk, not on the remote).
  std::optional<std::chrono::steady_clock::time_point> QuietSince() const;

  // The remote end of the socket ("1.2.3.4:6881"), empty once stopped.
  std::string RemoteAddress() const;
  // "%x" of the remote id's first 8 bytes, as its log lines name it; fixed
  // by Start. The one copy: the download's record of the peer refers to it.
  const std::string& Name() const { return protocol.Name(); }

  // The requests the remote queues at once, by its extension handshake,
  // within [1, kMaxRequestLimit]; kDefaultRemoteRequestLimit when it named
  // none.
  int RemoteRequestLimit() const;
  // Our address as the remote's extension handshake names it ("yourip", as
  // an IP string), for the front end to skip dialling itself.
  std::optional<std::string> ReportedAddress() const { return protocol.ReportedAddress(); }
  // Both ends offered the fast extension: a choke keeps our requests (the
  // remote rejects each), and a rejected block is to be asked elsewhere.
  bool FastExtension() const { return protocol.FastExtension(); }
  // The remote lets us request this piece while it chokes us.
  bool AllowedFast(int64_t piece) const { return protocol.FastExtension() && protocol.AllowedFast(piece); }
  // Called on the reader task for each request the remote rejected. May be
  // set at any time; Stop drops it. Keep no owning reference to the
  // Connection in it.
  using RejectSink = std::function<void(const RequestItem&)>;
  void SetOnRejected(RejectSink sink) {
    if (!IsStopped()) onRejected = std::move(sink);
  }

  // Sets Interesting and queues an interested message, which the message
  // task writes before the requests queued after it.
  common::Status SendInterested();
  // Queues a have for a piece we verified, without waiting; the message
  // task writes it with the next batch. A super seeder shows its next piece
  // only once we announce the last one. Past kHavesQueued unsent haves the
  // rest are dropped: they only inform, and a remote that reads nothing
  // must not grow our memory.
  void SendHave(int64_t pieceIndex);

  // Called on the reader task after a bitfield (or a have all or have
  // none), a have, a choke or an unchoke has been handled. May be set at any time; Stop drops it. Keep
  // no owning reference to the Connection in it.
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
  // block sink, whose batch then waits from its next frame on.
  void PauseReading();
  void ResumeReading();

  // Runs body on the network loop, after what the reader task is doing now:
  // there it cannot interleave with the handling of a frame. From any
  // thread.
  void RunOnLoop(std::function<void()> body);

 private:
  // The loop's clock, which tests move.
  using Clock = common::LoopClock;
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
  // due. Returns the bytes used.
  std::size_t takeQueued(bool keepAlive);
  // Room for one more request or cancel in the ring, grown if need be;
  // false at its capacity.
  bool roomForRequest();
  // Lets the writer look at the queue again, once the loop's handler now
  // running is done: what a batch of frames queues leaves in one write.
  void wakeWriter();
  // Whether the queued requests may wait for more (see kRequestsToGather).
  bool holdRequests() const;
  // Wakes the writer unless its hold on the queued requests still stands.
  void wakeWriterUnlessHeld();
  // The protocol state's answer to one message; a block is left in
  // handled for the caller to deliver.
  common::Status handleMessage(const std::optional<Message>& msg, Handled& handled);
  // What the extensions spoken have us send first: our extension handshake,
  // and under the fast extension a have none in place of a bitfield.
  std::vector<uint8_t> greeting() const;
  common::Status deliverBlock(PieceData&& block);
  void notifyAvailability();
  // Returns once reading is no longer paused or the connection stops.
  asio::awaitable<void> waitWhilePaused();
  // Stop's part on the loop: drops the callbacks, closes the socket and
  // ends every wait of the tasks.
  void stopOnLoop();
  // The reader task has ended: runs the end callback.
  void ended();
  common::Error ioError(const std::error_code& ec, bool read) const;

  const ConnectionOptions options;
  asio::io_context& loop;
  asio::ip::tcp::socket socket;
  // The socket's descriptor, for Stop's shutdown from any thread; closed
  // only on the loop, after Stop.
  const int fd = -1;
  const std::string remote;  // the socket's remote end, read when it was made
  const bool noSocket;       // the socket could not be had: stopped from the start
  // Given by the first Stop, from any thread: the one flag that is not the
  // loop's alone.
  common::StopSignal done;
  FrameReader reader;
  Protocol protocol{options.NumPieces};
  common::LoopTimer wake;   // the writer waits on it; cancelled to wake it
  common::LoopTimer watchdog;
  // The deadlines of the read and the write under way (max: none).
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();
  bool timedOut = false;         // the watchdog cancelled an operation
  bool requestsInWrite = false;  // the write under way carries requests
  bool havesInWrite = false;     // ... or haves
  bool wakeArmed = false;        // a wake is on its way to the writer
  bool started = false;
  bool readerEnded = false;
  // PauseReading's; the reader waits on resumeWake, cancelled to wake it.
  bool paused = false;
  common::LoopTimer resumeWake;
  // Interested messages asked for and not yet written.
  int interestedPending = 0;
  // Haves queued and not yet written, oldest first.
  std::vector<uint32_t> havesPending;
  std::size_t havesHead = 0;
  // A cancel is queued: it goes at once, with the requests before it.
  bool cancelQueued = false;
  // Cancels written since the remote last dropped our requests: their
  // blocks may never come, so they do not count as work the remote has.
  int64_t cancelsOut = 0;
  // The writer sleeps on held requests until then (unset: not holding).
  std::optional<Clock::time_point> holdUntil;
  std::optional<Clock::time_point> partialBlockAt;
  // QuietSince without the partial block: set by the reader before each
  // wait for input, and cleared when it returns.
  std::optional<Clock::time_point> readingSince;

  // Requests and cancels waiting for the writer, oldest first: a ring,
  // grown (up to requestCapacity) only as far as a remote is asked to
  // queue, so that queueing allocates nothing once it has grown.
  const std::size_t requestCapacity;
  std::vector<RequestItem> requests;
  std::size_t requestsHead = 0;
  std::size_t requestsQueued = 0;
  common::Channel<PieceData> pieceQueue{kPieceQueueCapacity};  // closed by Stop

  // What the writer sends in one write: kRequestsPerWrite requests, with a
  // few interested messages and a keep-alive. Never touched while a write
  // from it is under way.
  static constexpr std::size_t kInterestedPerWrite = 16;
  static constexpr std::size_t kHavesPerWrite = 64;
  std::array<uint8_t, kRequestsPerWrite * kRequestFrameSize + kInterestedPerWrite * 5 + kHavesPerWrite * 9 + 4>
      sendBuffer{};
  // The frames the reader takes in one pass, kept so the batch allocates
  // nothing once grown.
  std::vector<std::optional<Message>> readBatch;

  // Shared with the call under way, so that a callback may replace or drop
  // itself (Stop from inside the sink) while it runs.
  std::shared_ptr<const std::function<void()>> onAvailabilityChanged;
  std::shared_ptr<const BlockSink> blockSink;
  std::function<void()> onEnded;
  RejectSink onRejected;
};

// A connection over a handshaken socket of the network loop, not yet
// started. The caller sets ID.
std::shared_ptr<Connection> NewConnection(asio::ip::tcp::socket socket, ConnectionOptions options = {});

}  // namespace peer
