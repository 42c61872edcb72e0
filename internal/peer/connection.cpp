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
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "internal/common/console.hpp"
#include "internal/common/event_loop.hpp"

namespace peer {

namespace {

using Clock = std::chrono::steady_clock;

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
      reader(opts.MaxFrameSize),
      wake(loop),
      watchdog(loop),
      resumeWake(loop) {
  if (stoppedAtStart) {
    common::WriterLock lock(mu);
    stopped = true;
    connected = false;
  }
  // The reader is the connection's: `this` outlives it.
  reader.SetOnPartialBody([this](uint8_t id) {
    if (id == MsgPiece) partialBlockAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
  });
}

Connection::~Connection() = default;

void Connection::Start() {
  if (started.exchange(true)) return;
  name = common::HexString(std::span(ID).first(8));
  {
    common::WriterLock lock(mu);
    protocol.SetRemote(ID);
  }
  if (IsStopped()) {
    Stop();  // closes the piece queue of a connection that never ran
    asio::post(loop, [self = shared_from_this()] { self->ended(); });
    return;
  }
  // Each task holds the connection alive until it ends; none is waited for.
  auto self = shared_from_this();
  asio::co_spawn(loop, readLoop(self), asio::detached);
  asio::co_spawn(loop, writeLoop(self), asio::detached);
  asio::co_spawn(loop, watchDeadlines(std::move(self)), asio::detached);
}

void Connection::Stop() {
  {
    common::WriterLock lock(mu);
    stopped = true;
    connected = false;
  }
  if (!done.Stop()) return;  // the run-once guard
  pieceQueue.Close();
  // Never started: no reader task will end, so its end is told here.
  if (!started.load()) asio::post(loop, [self = shared_from_this()] { self->ended(); });
  if (fd >= 0) {
    // Ends a read or write under way at once, from any task; the
    // descriptor itself is closed on the loop.
    ::shutdown(fd, SHUT_RDWR);
    asio::post(loop, [self = shared_from_this()] { self->closeOnLoop(); });
  }
  // Drop the callbacks, with whatever they hold, outside the lock.
  std::function<void()> callback;
  std::shared_ptr<const BlockSink> sink;
  {
    common::MutexLock lock(callbackMu);
    callback.swap(onAvailabilityChanged);
    sink.swap(blockSink);
  }
}

void Connection::closeOnLoop() {
  std::error_code ignored;
  socket.close(ignored);
  wake.cancel();
  resumeWake.cancel();
  watchdog.cancel();
}

void Connection::PauseReading() {
  paused = true;
  // A read under way may go on, but nothing is waited for from the remote.
  readingSince.store(0, std::memory_order_relaxed);
}

void Connection::ResumeReading() {
  if (!std::exchange(paused, false)) return;
  if (readDeadline != Clock::time_point::max()) {
    // The read paused under way waits for the remote again, from now.
    const auto now = Clock::now();
    readDeadline = now + options.ReadTimeout;
    readingSince.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  resumeWake.cancel();
}

asio::awaitable<void> Connection::waitWhilePaused() {
  const std::stop_token stop = done.Token();
  while (paused && !stop.stop_requested()) {
    std::error_code ec;
    resumeWake.expires_at(Clock::time_point::max());
    co_await resumeWake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

common::Status Connection::RequestPiece(int64_t pieceIndex, int64_t begin, int64_t length) {
  {
    // Held across the offer (which never waits) so that a choke, which
    // empties the queue under the exclusive lock, cannot slip between check
    // and offer.
    common::ReaderLock lock(mu);
    if (stopped) return common::Error("connection stopped");
    if (protocol.Choked()) return common::Error("peer is choking us");
    switch (requestQueue.TryOffer(RequestItem{pieceIndex, begin, length}, done.Token())) {
      case common::OfferStatus::Taken:
        break;
      case common::OfferStatus::Closed:
        return common::Error("connection closed");
      case common::OfferStatus::Full:
        return common::Error("request queue full");
    }
  }
  wakeWriter();
  return common::Ok();
}

void Connection::CancelRequest(int64_t pieceIndex, int64_t begin, int64_t length) {
  {
    common::ReaderLock lock(mu);
    if (stopped) return;
    if (requestQueue.TryOffer(RequestItem{pieceIndex, begin, length, true}, done.Token()) !=
        common::OfferStatus::Taken) {
      return;
    }
  }
  wakeWriter();
}

void Connection::wakeWriter(bool onLoop) {
  if (onLoop) {
    wake.cancel();
    return;
  }
  // One wake in flight covers every item queued before it runs: the writer
  // looks at the whole queue.
  if (wakePosted.exchange(true)) return;
  asio::post(loop, [self = shared_from_this()] {
    self->wakePosted.store(false);
    self->wake.cancel();
  });
}

bool Connection::IsUseful(const std::unordered_map<int64_t, bool>& completedPieces,
                          int64_t totalPieces) {
  common::ReaderLock lock(mu);
  return protocol.IsUseful(completedPieces, totalPieces);
}

bool Connection::IsConnected() {
  common::ReaderLock lock(mu);
  return connected && !stopped;
}

bool Connection::IsStopped() {
  common::ReaderLock lock(mu);
  return stopped;
}

bool Connection::IsChoked() {
  common::ReaderLock lock(mu);
  return protocol.Choked();
}

bool Connection::CanRequest() {
  common::ReaderLock lock(mu);
  return !stopped && !protocol.Choked();
}

bool Connection::IsInteresting() {
  common::ReaderLock lock(mu);
  return protocol.Interesting();
}

std::vector<uint8_t> Connection::GetBitfield() {
  common::ReaderLock lock(mu);
  return protocol.Bitfield();
}

std::optional<std::chrono::steady_clock::time_point> Connection::PartialBlockAt() const {
  const auto ticks = partialBlockAt.load();
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::optional<std::chrono::steady_clock::time_point> Connection::QuietSince() const {
  const auto reading = readingSince.load(std::memory_order_relaxed);
  if (reading == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(std::max(reading, partialBlockAt.load())));
}

void Connection::CopyBitfield(std::vector<uint8_t>& into) {
  common::ReaderLock lock(mu);
  into.assign(protocol.Bitfield().begin(), protocol.Bitfield().end());
}

bool Connection::HasPiece(int64_t index) {
  common::ReaderLock lock(mu);
  return protocol.HasPiece(index);
}

std::string Connection::RemoteAddress() {
  common::ReaderLock lock(mu);
  return stopped ? std::string() : remote;
}

common::Status Connection::SendInterested() {
  {
    common::WriterLock lock(mu);
    if (stopped) return common::Error("connection stopped");
    protocol.SetInteresting();
  }
  interestedPending.fetch_add(1);
  wakeWriter();
  return common::Ok();
}

void Connection::SetOnAvailabilityChanged(std::function<void()> callback) {
  {
    common::MutexLock lock(callbackMu);
    onAvailabilityChanged.swap(callback);
  }
  // A Stop that came first has already dropped its callback: drop this one too.
  if (IsStopped()) {
    common::MutexLock lock(callbackMu);
    onAvailabilityChanged.swap(callback);
  }
}

void Connection::SetBlockSink(BlockSink sink) {
  auto shared = sink ? std::make_shared<const BlockSink>(std::move(sink)) : nullptr;
  {
    common::MutexLock lock(callbackMu);
    blockSink.swap(shared);
  }
  if (IsStopped()) {
    common::MutexLock lock(callbackMu);
    blockSink.swap(shared);
  }
}

common::Status Connection::deliverBlock(PieceData&& block) {
  std::shared_ptr<const BlockSink> sink;
  {
    common::MutexLock lock(callbackMu);
    sink = blockSink;
  }
  if (sink) {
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
  std::function<void()> callback;
  {
    common::MutexLock lock(callbackMu);
    callback = onAvailabilityChanged;
  }
  if (callback) callback();
}

common::Error Connection::ioError(const std::error_code& ec, bool read) const {
  if (timedOut) return common::Error("i/o timeout", common::ErrorKind::Timeout);
  if (read && ec == asio::error::eof) return reader.EndError();
  if (ec.category() == asio::system_category()) return common::Error::FromErrno(ec.value());
  return common::Error(ec.message());
}

void Connection::SetOnEnded(std::function<void()> callback) {
  {
    common::MutexLock lock(callbackMu);
    if (!readerEnded) {
      onEnded.swap(callback);
      return;
    }
  }
  if (callback) asio::post(loop, std::move(callback));
}

void Connection::RunOnLoop(std::function<void()> body) { asio::post(loop, std::move(body)); }

void Connection::ended() {
  std::function<void()> callback;
  {
    common::MutexLock lock(callbackMu);
    readerEnded = true;
    callback.swap(onEnded);
  }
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
    // Relaxed: a clock for the places' judgement, ordered with nothing.
    if (!c.paused) c.readingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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
        c.readingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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
    c.readingSince.store(0, std::memory_order_relaxed);
    if (stop.stop_requested()) co_return;  // a read ended by Stop is no error
    for (const auto& msg : msgs) {
      if (c.paused) {
        // What the frames before led to leaves while the rest waits.
        if (c.requestQueue.Size() > 0) c.wakeWriter(true);
        co_await c.waitWhilePaused();
      }
      if (stop.stop_requested()) co_return;
      Handled out;
      auto handled = c.handleMessage(msg, out);
      if (out.AvailabilityChanged) c.notifyAvailability();
      if (handled && out.Block) handled = c.deliverBlock(std::move(*out.Block));
      if (!handled) {
        common::Print("ERROR: Failed to handle message from peer {}: {}\n", c.name, handled.error());
        co_return;
      }
    }
    if (err) {
      if (err->Kind() != common::ErrorKind::EndOfStream) {
        common::Print("ERROR: Corrupt message from peer {}: {}\n", c.name, *err);
      }
      co_return;
    }
    // Cleared, not freed; the frames' views go now, not while the next read
    // waits, so their chunk is not held by an idle connection.
    msgs.clear();
    // What the batch led to leaves now.
    if (c.requestQueue.Size() > 0) c.wakeWriter(true);
  }
}

std::size_t Connection::takeQueued(bool keepAlive) {
  std::size_t used = 0;
  requestsInWrite = false;
  int asked = interestedPending.load();
  asked = std::min<int>(asked, static_cast<int>(kInterestedPerWrite));
  if (asked > 0) interestedPending.fetch_sub(asked);
  for (int i = 0; i < asked; ++i) {
    const uint8_t frame[5] = {0, 0, 0, 1, MsgInterested};
    std::memcpy(sendBuffer.data() + used, frame, sizeof frame);
    used += sizeof frame;
  }
  // Under the loop no choke is handled between taking the requests and
  // writing them: a choke the reader has seen has emptied the queue.
  int64_t requests = 0;
  for (std::size_t i = 0; i < kRequestQueueCapacity; ++i) {
    auto item = requestQueue.TryReceive();
    if (!item) break;
    if (!item->Cancel) ++requests;
    requestsInWrite = true;
    // Cut to the low 32 bits, as the wire has them.
    PutRequestFrame(std::span(sendBuffer).subspan(used).first<kRequestFrameSize>(), item->Cancel,
                    static_cast<uint32_t>(item->PieceIndex), static_cast<uint32_t>(item->Begin),
                    static_cast<uint32_t>(item->Length));
    used += kRequestFrameSize;
  }
  if (requests > 0) {
    common::WriterLock lock(mu);
    protocol.RequestsSent(requests);
  }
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
  const auto interval = c.options.KeepAliveInterval;
  auto nextKeepAlive = Clock::now() + interval;
  for (;;) {
    if (stop.stop_requested()) co_return;
    const auto now = Clock::now();
    const bool keepAlive = now >= nextKeepAlive;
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
        const char* what = c.requestsInWrite ? "request" : keepAlive ? "keep-alive" : "interested message";
        common::Print("ERROR: Failed to send {} to peer {}: {}\n", what, c.name, c.ioError(ec, false));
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
  common::WriterLock lock(mu);
  auto st = protocol.Handle(msg, handled);
  if (handled.DropUnsent) clearPendingRequests();
  if (st && handled.Block && stopped) return common::Error("connection closed");
  return st;
}

void Connection::clearPendingRequests() {
  while (requestQueue.TryReceive()) {
  }
}

}  // namespace peer
