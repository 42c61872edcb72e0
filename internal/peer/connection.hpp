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

#include "internal/common/buffer.hpp"
#include "internal/common/channel.hpp"
#include "internal/common/mutex.hpp"
#include "internal/common/result.hpp"
#include "internal/common/stop.hpp"
#include "internal/peer/handshake.hpp"
#include "internal/peer/message.hpp"
#include "internal/peer/peer.hpp"

namespace peer {

inline constexpr std::size_t kRequestQueueCapacity = 100;
inline constexpr std::size_t kPieceQueueCapacity = 100;
inline constexpr std::chrono::seconds kKeepAliveInterval{120};

// Dials `address` ("1.2.3.4:6881" or "[2001:db8::1]:6881"; literal
// addresses only) and performs the handshake. The dial is bounded by
// `deadline` and woken by `cancel`; the handshake has its own `handshakeTimeout`
// and is not affected by either. The returned Peer holds the open socket and,
// in ID, the remote's peer id. On failure whatever was opened is closed.
common::Result<std::unique_ptr<Peer>> ConnectToPeer(
    std::stop_token cancel, std::chrono::steady_clock::time_point deadline,
    const std::string& address, const common::Bytes20& infoHash, const common::Bytes20& peerID,
    std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout);

// One block request waiting to be sent, or the cancel of one.
struct RequestItem {
  int64_t PieceIndex = 0;
  int64_t Begin = 0;
  int64_t Length = 0;
  bool Cancel = false;
};

// One received block. Data is a view into the buffer the frame was read
// into; nothing else in the connection keeps it.
struct PieceData {
  int64_t PieceIndex = 0;
  int64_t Begin = 0;
  common::BufferView Data;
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
};

// A running peer: a reader task reads frames, handles them and sends the
// requests they lead to, with no hand-over to another task on a block's way;
// a message task sends requests queued by other tasks, and keep-alives.
// Shared by its creator and its own tasks, which keep it alive until they
// end; Stop never waits for them.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The remote's peer id. Set by the creator before Start; read-only after.
  common::Bytes20 ID{};
  // The round trip its handshake took, handed over from the dial's
  // Peer::HandshakeRoundTrip; the one copy that outlives the dial. Set by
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
  // the reader task, with no lock of the connection held but sendMu, before the frames
  // that followed the block are handled and before queued requests are sent.
  // A block taken straight from the frame costs no hand-over to another
  // task, and the requests it leads to leave on the same pass. The sink may
  // wait (the frames after it then wait too); Stop drops it. Keep no owning
  // reference to the Connection in it.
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

  // Sets Interesting and sends an interested message. Safe from any task.
  common::Status SendInterested();

  // Called on the reader task after a bitfield, a have, a choke or an
  // unchoke has been handled, with the connection's lock not held. May be
  // set at any time; Stop drops it. Keep no owning reference to the
  // Connection in it.
  void SetOnAvailabilityChanged(std::function<void()> callback);

 private:
  friend std::shared_ptr<Connection> NewConnection(std::shared_ptr<Socket>, const common::Bytes20&,
                                                   ConnectionOptions);
  Connection(std::shared_ptr<Socket> socket, const common::Bytes20& infoHash,
             ConnectionOptions options);

  void readLoop();
  void messageLoop();
  // Sends what requests and cancels are queued, in queue order, in one
  // write; the caller holds sendMu. With yieldToReader nothing is sent while
  // the reader waits for sendMu; sentAny is set when something went out.
  // False when a send failed or the connection stopped (the task then ends).
  bool sendQueued(bool yieldToReader, bool* sentAny = nullptr) REQUIRES(sendMu);
  // After a request or cancel was queued: the message task sends it, unless
  // the reader is handling frames and sends it when done.
  void wakeSender();
  // A piece message's block is left in `block` for the caller to deliver
  // once the lock is released.
  common::Status handleMessage(const std::optional<Message>& msg, bool& availabilityChanged,
                               std::optional<PieceData>& block) REQUIRES(sendMu);
  common::Status deliverBlock(PieceData&& block);
  void clearPendingRequests();
  void notifyAvailability();

  const ConnectionOptions options;
  std::unique_ptr<Peer> peer;  // its flags and Bitfield are guarded by mu
  common::Channel<RequestItem> requestQueue{kRequestQueueCapacity};  // never closed
  common::Channel<PieceData> pieceQueue{kPieceQueueCapacity};        // closed by Stop
  common::StopSignal done;
  // Wakes the message task for queued requests; it also waits on the stop
  // signal and the keep-alive time.
  std::shared_ptr<common::Waker> waker = std::make_shared<common::Waker>();

  // Lock order: sendMu, then mu (or callbackMu); the coordinator's locks may
  // be taken under sendMu (in the block sink and availability callback),
  // never the reverse. Held by the reader task while it handles a batch of
  // frames and sends the requests they led to, and by the message task while
  // it takes queued requests and sends them: so a request taken before a
  // choke is never sent after it, and frames are handled in order with the
  // requests queued around them, as on one task.
  common::Mutex sendMu ACQUIRED_BEFORE(mu, callbackMu);
  // What sendQueued writes: every queued request fits, so a batch is one
  // write from a buffer that is never reallocated. Guarded by sendMu.
  std::array<uint8_t, kRequestQueueCapacity * kRequestFrameSize> requestFrames GUARDED_BY(sendMu){};
  // The frames the reader takes in one pass, kept so the batch allocates
  // nothing once grown. Used by the reader task only.
  std::vector<std::optional<Message>> readBatch;
  // Requests sent and not yet answered by a block, as far as we can tell
  // (a choke drops them all). Guarded by sendMu.
  int64_t requestsOut GUARDED_BY(sendMu) = 0;
  // Lines of messages that changed nothing (a have of a piece it had, a
  // block nobody asked for, an unknown message, ...) printed so far: past a
  // bound they are no longer printed, so that a peer cannot grow the log
  // without end. Guarded by sendMu.
  int noiseLines GUARDED_BY(sendMu) = 0;
  // The reader is handling frames and will send what is queued when done.
  std::atomic<bool> readerBusy{false};
  // The reader waits for sendMu: the message task lets go between requests.
  std::atomic<bool> readerWaiting{false};
  std::atomic<bool> started{false};
  // PartialBlockAt, as steady-clock ticks since its epoch (0: none yet).
  std::atomic<std::chrono::steady_clock::rep> partialBlockAt{0};
  // QuietSince without the partial block, in the same ticks (0: unset). Set
  // by the reader task only, before each read, and cleared when it returns.
  std::atomic<std::chrono::steady_clock::rep> readingSince{0};
  std::string name;  // "%x" of ID in log lines; fixed by Start

  // Innermost: held for no wait on a queue or socket, and no other lock is
  // taken under it (the piece queue's non-blocking offer aside).
  // Guards connected, stopped, and peer's Choked, Choking, Interested,
  // Interesting and Bitfield.
  common::SharedMutex mu;
  bool connected GUARDED_BY(mu) = true;
  bool stopped GUARDED_BY(mu) = false;

  // Guards onAvailabilityChanged and blockSink; never held while calling either.
  common::Mutex callbackMu;
  std::function<void()> onAvailabilityChanged GUARDED_BY(callbackMu);
  std::shared_ptr<const BlockSink> blockSink GUARDED_BY(callbackMu);
};

// A connection over a handshaken socket, not yet started. The caller sets ID.
std::shared_ptr<Connection> NewConnection(std::shared_ptr<Socket> socket,
                                          const common::Bytes20& infoHash,
                                          ConnectionOptions options = {});

}  // namespace peer
