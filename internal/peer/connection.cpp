#include "internal/peer/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "internal/common/console.hpp"
#include "internal/common/event_loop.hpp"

namespace peer {

namespace {

using Clock = common::LoopClock;

// Most frames the reader handles before it sends the requests they led to.
constexpr std::size_t kMaxFramesPerBatch = 64;

}  // namespace

namespace {

// "1.2.3.4:6881" or "[2001:db8::1]:6881"; empty when the system cannot tell.
std::string remoteOf(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

std::shared_ptr<Connection> NewConnection(asio::ip::tcp::socket socket, ConnectionOptions options) {
  std::string remote = remoteOf(socket);
  const bool open = socket.is_open();
  return std::shared_ptr<Connection>(new Connection(std::move(socket), std::move(remote), !open, options));
}

Connection::Connection(asio::ip::tcp::socket sock, std::string remoteEnd, bool stoppedAtStart, ConnectionOptions opts)
    : options(opts),
      loop(common::NetworkLoop()),
      socket(std::move(sock)),
      fd(stoppedAtStart ? -1 : socket.native_handle()),
      remote(std::move(remoteEnd)),
      noSocket(stoppedAtStart),
      reader(opts.MaxFrameSize),
      wake(loop),
      watchdog(loop),
      resumeWake(loop),
      requestCapacity(opts.Extensions ? kExtendedRequestQueueCapacity : kRequestQueueCapacity) {
  // The reader is the connection's: `this` outlives it.
  reader.SetOnPartialBody([this](uint8_t id) {
    if (id == MsgPiece) partialBlockAt = Clock::now();
  });
}

Connection::~Connection() = default;

void Connection::Start() {
  if (std::exchange(started, true)) return;
  protocol.SetRemote(ID);
  protocol.SetExtensions(options.Extensions, OffersExtensionProtocol(RemoteBits), OffersFastExtension(RemoteBits));
  if (noSocket) {
    Stop();  // closes the piece queue of a connection that never ran
    asio::post(loop, [self = shared_from_this()] { self->ended(); });
    return;
  }
  // Each task holds the connection alive until it ends; none is waited for.
  auto self = shared_from_this();
  asio::co_spawn(loop, readLoop(self), common::RethrowFailure);
  asio::co_spawn(loop, writeLoop(self), common::RethrowFailure);
  asio::co_spawn(loop, watchDeadlines(std::move(self)), common::RethrowFailure);
}

void Connection::Stop() {
  if (!done.Stop()) return;  // the run-once guard
  pieceQueue.Close();
  // Ends a read or write under way at once, from any thread; the
  // descriptor itself is closed on the loop.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (loop.get_executor().running_in_this_thread()) {
    stopOnLoop();
  } else {
    asio::post(loop, [self = shared_from_this()] { self->stopOnLoop(); });
  }
}

void Connection::stopOnLoop() {
  // Never started: no reader task will end, so its end is told here.
  if (!started) asio::post(loop, [self = shared_from_this()] { self->ended(); });
  // Dropped with whatever they hold; a call under way keeps its own.
  onAvailabilityChanged.reset();
  blockSink.reset();
  onRejected = nullptr;
  std::error_code ignored;
  socket.close(ignored);
  wake.cancel();
  resumeWake.cancel();
  watchdog.cancel();
}

void Connection::PauseReading() {
  paused = true;
  // A read under way may go on, but nothing is waited for from the remote.
  readingSince.reset();
}

void Connection::ResumeReading() {
  if (!std::exchange(paused, false)) return;
  if (readDeadline != Clock::time_point::max()) {
    // The read paused under way waits for the remote again, from now.
    const auto now = Clock::now();
    readDeadline = now + options.ReadTimeout;
    readingSince = now;
  }
  resumeWake.cancel();
}

asio::awaitable<void> Connection::waitWhilePaused() {
  while (paused && !done.IsStopped()) {
    std::error_code ec;
    resumeWake.expires_at(Clock::time_point::max());
    co_await resumeWake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool Connection::roomForRequest() {
  if (requestsQueued < requests.size()) return true;
  if (requests.size() == requestCapacity) return false;
  // Doubled, the oldest first again.
  std::vector<RequestItem> grown(std::min(requestCapacity, std::max<std::size_t>(16, requests.size() * 2)));
  for (std::size_t i = 0; i < requestsQueued; ++i) grown[i] = requests[(requestsHead + i) % requests.size()];
  requests.swap(grown);
  requestsHead = 0;
  return true;
}

common::Status Connection::RequestPiece(int64_t pieceIndex, int64_t begin, int64_t length) {
  if (IsStopped()) return common::Error("connection stopped");
  if (protocol.Choked() && !AllowedFast(pieceIndex)) return common::Error("peer is choking us");
  if (!roomForRequest()) return common::Error("request queue full");
  requests[(requestsHead + requestsQueued++) % requests.size()] = RequestItem{pieceIndex, begin, length};
  wakeWriterUnlessHeld();
  return common::Ok();
}

void Connection::CancelRequest(int64_t pieceIndex, int64_t begin, int64_t length) {
  if (IsStopped() || !roomForRequest()) return;
  requests[(requestsHead + requestsQueued++) % requests.size()] = RequestItem{pieceIndex, begin, length, true};
  cancelQueued = true;
  wakeWriter();
}

int Connection::RemoteRequestLimit() const {
  const auto limit = protocol.RemoteRequestLimit();
  if (!limit) return kDefaultRemoteRequestLimit;
  return static_cast<int>(std::clamp<int64_t>(*limit, 1, kMaxRequestLimit));
}

std::vector<uint8_t> Connection::greeting() const {
  std::vector<uint8_t> out;
  if (protocol.ExtensionProtocol()) {
    static constexpr std::string_view kClient = "torrent-download " TD_CLIENT_VERSION;
    const std::vector<uint8_t> dict = OurExtensionHandshake(kClient, kMaxRequestLimit);
    const auto len = static_cast<uint32_t>(dict.size() + 2);
    out = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), MsgExtended, kExtensionHandshakeID};
    out.insert(out.end(), dict.begin(), dict.end());
  }
  if (protocol.FastExtension()) {
    // We serve no piece.
    out.insert(out.end(), {0, 0, 0, 1, MsgHaveNone});
  }
  return out;
}

void Connection::wakeWriter() {
  // One wake covers every item queued before the writer runs: it looks at
  // the whole queue.
  if (std::exchange(wakeArmed, true)) return;
  wake.cancel();
}

bool Connection::holdRequests() const {
  if (requestsQueued == 0 || requestsQueued >= kRequestsToGather || cancelQueued || interestedPending > 0 ||
      havesHead < havesPending.size()) {
    return false;
  }
  return protocol.RequestsOut() - cancelsOut >= kHoldWhileOut;
}

void Connection::wakeWriterUnlessHeld() {
  if (holdUntil && holdRequests()) return;
  wakeWriter();
}

bool Connection::IsUseful(const std::unordered_map<int64_t, bool>& completedPieces, int64_t totalPieces) const {
  return protocol.IsUseful(completedPieces, totalPieces);
}

std::optional<std::chrono::steady_clock::time_point> Connection::QuietSince() const {
  if (!readingSince) return std::nullopt;
  return Clock::ToSteady(partialBlockAt ? std::max(*readingSince, *partialBlockAt) : *readingSince);
}

void Connection::CopyBitfield(std::vector<uint8_t>& into) const {
  into.assign(protocol.Bitfield().begin(), protocol.Bitfield().end());
}

std::string Connection::RemoteAddress() const { return IsStopped() ? std::string() : remote; }

common::Status Connection::SendInterested() {
  if (IsStopped()) return common::Error("connection stopped");
  protocol.SetInteresting();
  ++interestedPending;
  wakeWriter();
  return common::Ok();
}

void Connection::SendHave(int64_t pieceIndex) {
  if (IsStopped() || havesPending.size() - havesHead >= kHavesQueued) return;
  havesPending.push_back(static_cast<uint32_t>(pieceIndex));
  wakeWriter();
}

void Connection::SetOnAvailabilityChanged(std::function<void()> callback) {
  // A Stop that came first has dropped its callback: this one goes too.
  if (IsStopped() || !callback) {
    onAvailabilityChanged.reset();
    return;
  }
  onAvailabilityChanged = std::make_shared<const std::function<void()>>(std::move(callback));
}

void Connection::SetBlockSink(BlockSink sink) {
  if (IsStopped() || !sink) {
    blockSink.reset();
    return;
  }
  blockSink = std::make_shared<const BlockSink>(std::move(sink));
}

common::Status Connection::deliverBlock(PieceData&& block) {
  if (blockSink) {
    const std::shared_ptr<const BlockSink> sink = blockSink;
    (*sink)(std::move(block));
    return common::Ok();
  }
  const int64_t index = block.PieceIndex;
  switch (pieceQueue.TryOffer(std::move(block), done.Token())) {
    case common::OfferStatus::Taken:
      return common::Ok();
    case common::OfferStatus::Closed:
      return common::Error("connection closed");
    case common::OfferStatus::Full:
      break;
  }
  common::Print("Warning: piece queue full, dropping data for piece {}\n", index);
  return common::Ok();
}

void Connection::notifyAvailability() {
  if (!onAvailabilityChanged) return;
  const auto callback = onAvailabilityChanged;
  (*callback)();
}

common::Error Connection::ioError(const std::error_code& ec, bool read) const {
  if (timedOut) return common::Error("i/o timeout", common::ErrorKind::Timeout);
  if (read && ec == asio::error::eof) return reader.EndError();
  if (ec.category() == asio::system_category()) return common::Error::FromErrno(ec.value());
  return common::Error(ec.message());
}

void Connection::SetOnEnded(std::function<void()> callback) {
  if (!readerEnded) {
    onEnded.swap(callback);
    return;
  }
  if (callback) asio::post(loop, std::move(callback));
}

void Connection::RunOnLoop(std::function<void()> body) { asio::post(loop, std::move(body)); }

void Connection::ended() {
  readerEnded = true;
  std::function<void()> callback;
  callback.swap(onEnded);
  if (callback) callback();
}

asio::awaitable<void> Connection::readLoop(std::shared_ptr<Connection> self) {
  struct StopOnExit {
    Connection* c;
    ~StopOnExit() {
      c->Stop();
      c->ended();
    }
  } stopOnExit{self.get()};
  Connection& c = *self;

  const std::stop_token stop = c.done.Token();
  std::vector<std::optional<Message>>& msgs = c.readBatch;
  for (;;) {
    std::optional<common::Error> err;
    if (!c.paused) c.readingSince = Clock::now();
    // Waits for the first frame only; takes the others that are already
    // buffered.
    for (;;) {
      auto taken = c.reader.TakeBuffered();
      if (!taken) {
        err = std::move(taken).error();
        break;
      }
      if (taken->ready) {
        msgs.push_back(std::move(taken->msg));
        if (msgs.size() >= kMaxFramesPerBatch) break;
        continue;
      }
      if (!msgs.empty()) break;
      if (c.paused) {
        co_await c.waitWhilePaused();
        if (stop.stop_requested()) co_return;
        c.readingSince = Clock::now();
      }
      std::error_code ec;
      const std::span<uint8_t> space = c.reader.Space();
      c.readDeadline = Clock::now() + c.options.ReadTimeout;
      const std::size_t n =
          co_await c.socket.async_read_some(asio::buffer(space.data(), space.size()), asio::redirect_error(asio::use_awaitable, ec));
      c.readDeadline = Clock::time_point::max();
      if (ec) {
        err = c.ioError(ec, true);
        break;
      }
      c.reader.Filled(n);
    }
    c.readingSince.reset();
    if (stop.stop_requested()) co_return;  // a read ended by Stop is no error
    for (const auto& msg : msgs) {
      if (c.paused) {
        // What the frames before led to leaves while the rest waits.
        co_await c.waitWhilePaused();
      }
      if (stop.stop_requested()) co_return;
      Handled out;
      auto handled = c.handleMessage(msg, out);
      if (out.AvailabilityChanged) c.notifyAvailability();
      if (handled && out.Block) handled = c.deliverBlock(std::move(*out.Block));
      if (!handled) {
        common::Print("ERROR: Failed to handle message from peer {}: {}\n", c.protocol.Name(), handled.error());
        co_return;
      }
    }
    if (err) {
      if (err->Kind() != common::ErrorKind::EndOfStream) {
        common::Print("ERROR: Corrupt message from peer {}: {}\n", c.protocol.Name(), *err);
      }
      co_return;
    }
    // Cleared, not freed; the frames' views go now, not while the next read
    // waits, so their chunk is not held by an idle connection.
    msgs.clear();
  }
}

std::size_t Connection::takeQueued(bool keepAlive) {
  std::size_t used = 0;
  requestsInWrite = false;
  havesInWrite = havesHead < havesPending.size();
  const int asked = std::min<int>(interestedPending, static_cast<int>(kInterestedPerWrite));
  interestedPending -= asked;
  for (int i = 0; i < asked; ++i) {
    const uint8_t frame[5] = {0, 0, 0, 1, MsgInterested};
    std::memcpy(sendBuffer.data() + used, frame, sizeof frame);
    used += sizeof frame;
  }
  for (std::size_t taken = 0; havesHead < havesPending.size() && taken < kHavesPerWrite; ++havesHead, ++taken) {
    const uint32_t index = havesPending[havesHead];
    const uint8_t frame[9] = {0,
                              0,
                              0,
                              5,
                              MsgHave,
                              static_cast<uint8_t>(index >> 24),
                              static_cast<uint8_t>(index >> 16),
                              static_cast<uint8_t>(index >> 8),
                              static_cast<uint8_t>(index)};
    std::memcpy(sendBuffer.data() + used, frame, sizeof frame);
    used += sizeof frame;
  }
  if (havesHead == havesPending.size()) {
    havesPending.clear();  // keeps its capacity
    havesHead = 0;
  }
  // Under the loop no choke is handled between taking the requests and
  // writing them: a choke the reader has seen has emptied the queue (under
  // the fast extension it keeps them: the remote rejects each).
  int64_t sent = 0;
  for (std::size_t taken = 0; requestsQueued > 0 && taken < kRequestsPerWrite; --requestsQueued, ++taken) {
    const RequestItem* item = &requests[requestsHead];
    requestsHead = (requestsHead + 1) % requests.size();
    if (item->Cancel) {
      ++cancelsOut;
    } else {
      ++sent;
    }
    requestsInWrite = true;
    // Cut to the low 32 bits, as the wire has them.
    PutRequestFrame(std::span(sendBuffer).subspan(used).first<kRequestFrameSize>(), item->Cancel,
                    static_cast<uint32_t>(item->PieceIndex), static_cast<uint32_t>(item->Begin),
                    static_cast<uint32_t>(item->Length));
    used += kRequestFrameSize;
  }
  protocol.RequestsSent(sent);
  if (requestsQueued == 0) cancelQueued = false;
  if (keepAlive) {
    std::memset(sendBuffer.data() + used, 0, 4);
    used += 4;
  }
  return used;
}

asio::awaitable<void> Connection::writeLoop(std::shared_ptr<Connection> self) {
  struct StopOnExit {
    Connection* c;
    ~StopOnExit() { c->Stop(); }
  } stopOnExit{self.get()};
  Connection& c = *self;

  const std::stop_token stop = c.done.Token();
  if (const std::vector<uint8_t> first = c.greeting(); !first.empty()) {
    std::error_code ec;
    c.writeDeadline = Clock::now() + c.options.WriteTimeout;
    co_await asio::async_write(c.socket, asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
    c.writeDeadline = Clock::time_point::max();
    if (stop.stop_requested()) co_return;
    if (ec) {
      common::Print("ERROR: Failed to send extension messages to peer {}: {}\n", c.protocol.Name(), c.ioError(ec, false));
      co_return;
    }
  }
  const auto interval = c.options.KeepAliveInterval;
  auto nextKeepAlive = Clock::now() + interval;
  for (;;) {
    if (stop.stop_requested()) co_return;
    c.wakeArmed = false;  // what is queued from here on wakes it again
    const auto now = Clock::now();
    const bool keepAlive = now >= nextKeepAlive;
    if (!keepAlive && c.holdRequests()) {
      if (!c.holdUntil) c.holdUntil = now + kRequestHoldLimit;
      if (now < *c.holdUntil) {
        std::error_code ec;
        c.wake.expires_at(std::min(nextKeepAlive, *c.holdUntil));
        co_await c.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
    }
    c.holdUntil.reset();
    const std::size_t used = c.takeQueued(keepAlive);
    if (used > 0) {
      if (keepAlive) {
        nextKeepAlive += interval;
        if (nextKeepAlive <= now) nextKeepAlive = now + interval;  // missed ticks are dropped
      }
      std::error_code ec;
      c.writeDeadline = Clock::now() + c.options.WriteTimeout;
      co_await asio::async_write(c.socket, asio::buffer(c.sendBuffer.data(), used),
                                 asio::redirect_error(asio::use_awaitable, ec));
      c.writeDeadline = Clock::time_point::max();
      if (stop.stop_requested()) co_return;
      if (ec) {
        const char* what = c.requestsInWrite ? "request" : keepAlive ? "keep-alive" : c.havesInWrite ? "have" : "interested message";
        common::Print("ERROR: Failed to send {} to peer {}: {}\n", what, c.protocol.Name(), c.ioError(ec, false));
        co_return;
      }
      continue;  // more may have been queued meanwhile
    }
    // Until a wake (cancel) or the keep-alive's time.
    std::error_code ec;
    c.wake.expires_at(nextKeepAlive);
    co_await c.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> Connection::watchDeadlines(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  const std::stop_token stop = c.done.Token();
  // Deadlines only move later while an operation runs, and a new one is at
  // least a time-out away: a look every second, or at the next deadline if
  // sooner, sees each in time.
  for (;;) {
    if (stop.stop_requested()) co_return;
    const auto now = Clock::now();
    // A paused reader waits on our disk: its read's deadline does not run.
    const auto readDeadline = c.paused ? Clock::time_point::max() : c.readDeadline;
    if (now >= readDeadline || now >= c.writeDeadline) {
      c.timedOut = true;
      std::error_code ignored;
      c.socket.cancel(ignored);
      co_return;
    }
    std::error_code ec;
    c.watchdog.expires_at(std::min({readDeadline, c.writeDeadline, now + std::chrono::seconds(1)}));
    co_await c.watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

common::Status Connection::handleMessage(const std::optional<Message>& msg, Handled& handled) {
  auto st = protocol.Handle(msg, handled);
  // A choke voids the requests not yet written; the writer takes the queue
  // only as it writes.
  if (handled.DropUnsent) {
    requestsQueued = 0;
    cancelQueued = false;
    cancelsOut = 0;
  }
  // A block or reject the remote answered may end the hold on our requests.
  if ((handled.Block || handled.Rejected) && holdUntil && !holdRequests()) wakeWriter();
  if (st && handled.Rejected && onRejected) {
    // A copy: the sink may replace or drop itself.
    const RejectSink sink = onRejected;
    sink(*handled.Rejected);
  }
  if (st && handled.Block && IsStopped()) return common::Error("connection closed");
  return st;
}

}  // namespace peer
