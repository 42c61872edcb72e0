#include "internal/peer/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/common/console.hpp"

namespace peer {

namespace {

// Lines said while the connection's lock is held, written when this goes,
// after the lock (declared before it): a stalled standard output must not
// hold a lock that the scheduler takes for every peer.
class Said {
 public:
  Said() = default;
  Said(const Said&) = delete;
  Said& operator=(const Said&) = delete;
  ~Said() {
    if (text_.size() > 0) common::WriteDetail({text_.data(), text_.size()});
  }
  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) {
    if (common::IsQuiet()) return;
    fmt::vformat_to(std::back_inserter(text_), format, fmt::make_format_args(args...));
  }

 private:
  fmt::memory_buffer text_;
};

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Most frames the reader handles before it sends the requests they led to.
constexpr std::size_t kMaxFramesPerBatch = 64;

// Lines of messages that change nothing printed per connection: a normal
// peer sends a handful; a flood of them stops being logged here.
constexpr int kMaxNoiseLines = 100;

// A closed descriptor on every way out unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// "host:port" or "[v6]:port" with a literal address and a port 1-65535.
common::Result<sockaddr_storage> parseAddress(const std::string& address, socklen_t& len) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find("]:");
    if (close == std::string::npos) return common::Errorf("invalid address {}", address);
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return common::Errorf("missing port in address {}", address);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // An IPv6 address needs brackets to be told apart from its port.
    if (host.find(':') != std::string::npos) {
      return common::Errorf("too many colons in address {}", address);
    }
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return common::Errorf("invalid port in address {}", address);
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return common::Errorf("invalid IP address in {}", address);
  }
  sockaddr_storage out{};
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  len = found->ai_addrlen;
  ::freeaddrinfo(found);
  return out;
}

// A non-blocking connect, waited for with poll until it completes, the
// deadline passes or `cancel` is requested.
common::Result<int> dial(std::stop_token cancel, Clock::time_point deadline,
                         const std::string& address) {
  socklen_t len = 0;
  auto addr = parseAddress(address, len);
  if (!addr) return addr.error();
  if (cancel.stop_requested()) return common::Error("operation cancelled");
  if (Clock::now() >= deadline) return common::Error("i/o timeout", common::ErrorKind::Timeout);

  FdGuard sock{::socket(addr->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return common::Error::FromErrno(errno);
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*addr), len) != 0) {
    if (errno != EINPROGRESS) return common::Error::FromErrno(errno);
    FdGuard wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (wake.fd < 0) return common::Error::FromErrno(errno);
    const int wakeFd = wake.fd;
    {
      // Declared after `wake`, so it is gone before the eventfd closes.
      std::stop_callback onCancel(cancel, [wakeFd] {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
      });
      for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return common::Error("i/o timeout", common::ErrorKind::Timeout);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[2] = {{sock.fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (r < 0 && errno != EINTR) return common::Error::FromErrno(errno);
        if (r <= 0) continue;
        if (fds[1].revents != 0) return common::Error("operation cancelled");
        if (fds[0].revents != 0) break;
      }
    }
    int err = 0;
    socklen_t errLen = sizeof err;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
    if (err != 0) return common::Error::FromErrno(err);
  }
  // From here on reads and writes block; deadlines are handled by Socket.
  const int flags = ::fcntl(sock.fd, F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return common::Error::FromErrno(errno);
  }
  // Requests are small frames that should leave at once.
  const int one = 1;
  ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock.release();
}

}  // namespace

common::Result<std::unique_ptr<Peer>> ConnectToPeer(std::stop_token cancel,
                                                    Clock::time_point deadline,
                                                    const std::string& address,
                                                    const common::Bytes20& infoHash,
                                                    const common::Bytes20& peerID,
                                                    std::chrono::milliseconds handshakeTimeout) {
  auto fd = dial(cancel, deadline, address);
  if (!fd) {
    return common::Error::Wrap(fmt::format("failed to connect to peer {}", address), fd.error());
  }
  auto socket = std::make_shared<Socket>(*fd);
  const auto sent = Clock::now();
  auto theirs = PerformHandshake(*socket, infoHash, peerID, handshakeTimeout);
  if (!theirs) {
    socket->Close();
    return common::Error::Wrap(fmt::format("handshake failed with peer {}", address),
                               theirs.error());
  }
  auto p = NewPeer(std::move(socket), infoHash);
  p->ID = theirs->PeerID;
  p->HandshakeRoundTrip = Clock::now() - sent;
  return p;
}

std::shared_ptr<Connection> NewConnection(std::shared_ptr<Socket> socket,
                                          const common::Bytes20& infoHash,
                                          ConnectionOptions options) {
  return std::shared_ptr<Connection>(new Connection(std::move(socket), infoHash, options));
}

Connection::Connection(std::shared_ptr<Socket> socket, const common::Bytes20& infoHash,
                       ConnectionOptions opts)
    : options(opts), peer(NewPeer(std::move(socket), infoHash, opts.MaxFrameSize)) {
  // The reader is the peer's, which the connection owns: `this` outlives it.
  peer->SetOnPartialBody([this](uint8_t id) {
    if (id == MsgPiece) partialBlockAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
  });
}

Connection::~Connection() = default;

void Connection::Start() {
  if (started.exchange(true)) return;
  name = common::HexString(std::span(ID).first(8));
  // Each task holds the connection alive until it ends; neither is joined.
  try {
    std::thread([self = shared_from_this()] { self->readLoop(); }).detach();
    std::thread([self = shared_from_this()] { self->messageLoop(); }).detach();
  } catch (const std::system_error& e) {
    common::Notice("ERROR: Failed to start tasks for peer {}: {}\n", name, e.what());
    Stop();
  }
}

void Connection::Stop() {
  {
    common::WriterLock lock(mu);
    if (stopped) return;  // the run-once guard
    stopped = true;
    connected = false;
  }
  done.Stop();
  pieceQueue.Close();
  peer->Conn->Close();
  // Drop the callbacks, with whatever they hold, outside the lock.
  std::function<void()> callback;
  std::shared_ptr<const BlockSink> sink;
  {
    common::MutexLock lock(callbackMu);
    callback.swap(onAvailabilityChanged);
    sink.swap(blockSink);
  }
}

common::Status Connection::RequestPiece(int64_t pieceIndex, int64_t begin, int64_t length) {
  // Held across the offer (which never waits) so that a choke, which empties
  // the queue under the exclusive lock, cannot slip between check and offer.
  common::ReaderLock lock(mu);
  if (stopped) return common::Error("connection stopped");
  if (peer->Choked) return common::Error("peer is choking us");
  switch (requestQueue.TryOffer(RequestItem{pieceIndex, begin, length}, done.Token())) {
    case common::OfferStatus::Taken:
      wakeSender();
      return common::Ok();
    case common::OfferStatus::Closed:
      return common::Error("connection closed");
    case common::OfferStatus::Full:
      break;
  }
  return common::Error("request queue full");
}

void Connection::CancelRequest(int64_t pieceIndex, int64_t begin, int64_t length) {
  common::ReaderLock lock(mu);
  if (stopped) return;
  if (requestQueue.TryOffer(RequestItem{pieceIndex, begin, length, true}, done.Token()) ==
      common::OfferStatus::Taken) {
    wakeSender();
  }
}

void Connection::wakeSender() {
  // Seen together with the reader's check of the queue after its batch:
  // either it sends this item or the message task is woken for it.
  if (!readerBusy.load()) waker->Notify();
}

bool Connection::IsUseful(const std::unordered_map<int64_t, bool>& completedPieces,
                          int64_t totalPieces) {
  common::ReaderLock lock(mu);
  const auto& bits = peer->Bitfield;
  if (bits.empty()) return false;
  const int64_t limit = std::min<int64_t>(totalPieces, static_cast<int64_t>(bits.size()) * 8);
  for (int64_t i = 0; i < limit; ++i) {
    if (!BitfieldHas(bits, i)) continue;
    const auto it = completedPieces.find(i);
    if (it == completedPieces.end() || !it->second) return true;
  }
  return false;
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
  return peer->Choked;
}

bool Connection::CanRequest() {
  common::ReaderLock lock(mu);
  return !stopped && !peer->Choked;
}

bool Connection::IsInteresting() {
  common::ReaderLock lock(mu);
  return peer->Interesting;
}

std::vector<uint8_t> Connection::GetBitfield() {
  common::ReaderLock lock(mu);
  return peer->Bitfield;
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
  into.assign(peer->Bitfield.begin(), peer->Bitfield.end());
}

bool Connection::HasPiece(int64_t index) {
  common::ReaderLock lock(mu);
  return BitfieldHas(peer->Bitfield, index);
}

std::string Connection::RemoteAddress() { return peer->Conn->RemoteAddress(); }

common::Status Connection::SendInterested() {
  {
    common::WriterLock lock(mu);
    peer->Interesting = true;
  }
  return peer->SendMessage(NewInterestedMessage());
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

void Connection::readLoop() {
  struct StopOnExit {
    Connection* c;
    ~StopOnExit() { c->Stop(); }
  } stopOnExit{this};

  const std::stop_token stop = done.Token();
  std::vector<std::optional<Message>>& msgs = readBatch;
  for (;;) {
    std::optional<common::Error> err;
    // Relaxed: a clock for the places' judgement, ordered with nothing.
    readingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // Blocks for the first frame only; takes the others that are already
    // buffered.
    do {
      auto r = peer->ReadMessage();
      if (!r) {
        err = std::move(r).error();
        break;
      }
      msgs.push_back(std::move(*r));
    } while (msgs.size() < kMaxFramesPerBatch && peer->HasBufferedMessage());
    readingSince.store(0, std::memory_order_relaxed);
    if (stop.stop_requested()) return;  // a read ended by Stop is no error
    {
      readerWaiting = true;
      common::MutexLock send(sendMu);
      readerWaiting = false;
      readerBusy = true;
      for (const auto& msg : msgs) {
        if (stop.stop_requested()) return;
        bool availabilityChanged = false;
        std::optional<PieceData> block;
        auto handled = handleMessage(msg, availabilityChanged, block);
        if (availabilityChanged) notifyAvailability();
        if (handled && block) handled = deliverBlock(std::move(*block));
        if (!handled) {
          common::Print("ERROR: Failed to handle message from peer {}: {}\n", name, handled.error());
          return;
        }
      }
      if (err) {
        if (err->Kind() != common::ErrorKind::EndOfStream) {
          common::Print("ERROR: Corrupt message from peer {}: {}\n", name, *err);
        }
        return;
      }
      if (!sendQueued(false)) return;
      readerBusy = false;
    }
    // Cleared, not freed; the frames' views go now, not while the next read
    // waits, so their chunk is not held by an idle connection.
    msgs.clear();
    // Queued by another task while this one was busy, after its last look.
    if (requestQueue.Size() > 0) waker->Notify();
  }
}

bool Connection::sendQueued(bool yieldToReader, bool* sentAny) {
  // Frames that arrived meanwhile go first: a choke among them drops the
  // requests still queued.
  if (yieldToReader && readerWaiting) return true;
  // What is queued leaves in one write; under sendMu no choke can be
  // handled between taking the requests and sending them.
  std::size_t used = 0;
  for (std::size_t i = 0; i < kRequestQueueCapacity; ++i) {
    auto item = requestQueue.TryReceive();
    if (!item) break;
    if (!item->Cancel) ++requestsOut;
    // Cut to the low 32 bits, as the wire has them.
    PutRequestFrame(std::span(requestFrames).subspan(used).first<kRequestFrameSize>(), item->Cancel,
                    static_cast<uint32_t>(item->PieceIndex), static_cast<uint32_t>(item->Begin),
                    static_cast<uint32_t>(item->Length));
    used += kRequestFrameSize;
  }
  if (used == 0) return true;
  if (IsStopped()) return false;
  if (auto sent = peer->SendFrames(std::span(requestFrames).first(used)); !sent) {
    common::Print("ERROR: Failed to send request to peer {}: {}\n", name, sent.error());
    return false;
  }
  if (sentAny != nullptr) *sentAny = true;
  return true;
}

void Connection::messageLoop() {
  struct StopOnExit {
    Connection* c;
    ~StopOnExit() { c->Stop(); }
  } stopOnExit{this};

  const std::stop_token stop = done.Token();
  const auto interval = options.KeepAliveInterval;
  auto nextKeepAlive = Clock::now() + interval;
  for (;;) {
    // Taken before looking, so a change after the look ends the wait below.
    const uint64_t seen = waker->Epoch();
    if (stop.stop_requested()) return;
    bool acted = false;
    // Frames waiting to be read go first: a choke among them drops the
    // requests still queued, and the reader sends what is left once it has
    // handled them.
    if (!readerBusy && requestQueue.Size() > 0 && !peer->Conn->HasInput()) {
      common::MutexLock send(sendMu);
      if (!sendQueued(true, &acted)) return;
    }
    const auto now = Clock::now();
    if (now >= nextKeepAlive) {
      acted = true;
      if (IsStopped()) return;
      if (auto sent = peer->SendKeepAlive(); !sent) {
        common::Print("ERROR: Failed to send keep-alive to peer {}: {}\n", name, sent.error());
        return;
      }
      nextKeepAlive += interval;
      if (nextKeepAlive <= now) nextKeepAlive = now + interval;  // missed ticks are dropped
    }
    if (!acted) waker->WaitUntil(seen, stop, nextKeepAlive);
  }
}

common::Status Connection::handleMessage(const std::optional<Message>& msg, bool& availabilityChanged,
                                         std::optional<PieceData>& block) {
  if (!msg) return common::Ok();  // keep-alive
  Said said;  // written once the lock below is released
  // Whether the line of a message that changed nothing is still printed.
  const auto logNoise = [this, &said]() REQUIRES(sendMu) {
    if (noiseLines > kMaxNoiseLines) return false;
    if (++noiseLines <= kMaxNoiseLines) return true;
    said("Peer {} sends many messages we do not need; no longer logging them\n", name);
    return false;
  };
  // Its line, or none once the peer has sent too many that changed nothing.
  const auto say = [&]<typename... Args>(bool noise, fmt::format_string<Args...> format, Args&&... args)
                       REQUIRES(sendMu) {
    if (!noise || logNoise()) said(format, std::forward<Args>(args)...);
  };
  common::WriterLock lock(mu);
  const common::BufferView& payload = msg->Payload;
  const std::size_t len = payload.size();
  switch (msg->ID) {
    case MsgChoke:
      say(std::exchange(peer->Choked, true), "Peer {} choked us\n", name);
      clearPendingRequests();
      requestsOut = 0;  // it drops them
      availabilityChanged = true;
      return common::Ok();
    case MsgUnchoke:
      say(!std::exchange(peer->Choked, false), "Peer {} unchoked us\n", name);
      availabilityChanged = true;
      return common::Ok();
    case MsgInterested:
      say(std::exchange(peer->Interested, true), "Peer {} is interested in our pieces\n", name);
      return common::Ok();
    case MsgNotInterested:
      say(!std::exchange(peer->Interested, false), "Peer {} is not interested in our pieces\n", name);
      return common::Ok();
    case MsgHave: {
      if (len != 4) return common::Errorf("invalid have message payload length: {}", len);
      const uint32_t index = *ParseHaveMessage(payload.span());
      // A peer may announce its pieces by haves alone, without a bitfield.
      if (peer->Bitfield.empty() && options.NumPieces > 0 && index < options.NumPieces) {
        peer->Bitfield.assign(static_cast<std::size_t>((options.NumPieces + 7) / 8), 0);
      }
      const bool had = peer->HasPiece(index);
      peer->SetPiece(index);
      // One it had, or one we do not keep (out of range), changes nothing.
      say(had || !peer->HasPiece(index), "Peer {} has piece {}\n", name, index);
      availabilityChanged = true;
      return common::Ok();
    }
    case MsgBitfield:
      if (len == 0) return common::Error("empty bitfield message");
      peer->Bitfield.assign(payload.data(), payload.data() + len);
      say(false, "Peer {} sent bitfield of length {}\n", name, len);
      availabilityChanged = true;
      return common::Ok();
    case MsgRequest: {
      if (len != 12) return common::Errorf("invalid request message payload length: {}", len);
      const RequestMessage req = *ParseRequestMessage(payload.span());
      if (req.Length == 0) {
        return common::Errorf("invalid request parameters: index={}, begin={}, length={}",
                              req.Index, req.Begin, req.Length);
      }
      if (peer->Choking) {
        say(true, "Ignoring request from choked peer {}\n", name);
      } else {
        // Nothing is ever served, so no piece counts as held here.
        say(true, "Peer {} requested piece {} that we don't have\n", name, req.Index);
      }
      return common::Ok();
    }
    case MsgPiece: {
      if (len < 9) return common::Errorf("invalid piece message payload length: {}", len);
      PieceMessage piece = *ParsePieceMessage(payload);
      // A block with no request out is none of ours (the scheduler drops it).
      const bool asked = requestsOut > 0;
      if (asked) --requestsOut;
      say(!asked, "Received piece {}, begin {}, length {} from peer {}\n", piece.Index, piece.Begin,
          piece.Data.size(), name);
      if (stopped) return common::Error("connection closed");
      block.emplace(PieceData{piece.Index, piece.Begin, std::move(piece.Data)});
      return common::Ok();
    }
    case MsgCancel: {
      if (len != 12) return common::Errorf("invalid cancel message payload length: {}", len);
      const RequestMessage req = *ParseCancelMessage(payload.span());
      say(true, "Peer {} cancelled request for piece {}, begin {}, length {}\n", name, req.Index, req.Begin,
          req.Length);
      say(true, "TODO: Cancel upload for piece {} to peer {}\n", req.Index, name);
      return common::Ok();
    }
    case MsgPort: {
      if (len != 2) return common::Errorf("invalid port message payload length: {}", len);
      const uint16_t port = *ParsePortMessage(payload.span());
      say(true, "Peer {} DHT port: {}\n", name, port);
      return common::Ok();
    }
    default:
      // The remote chose the id bytes; escape them so they cannot drive a terminal.
      say(true, "Unknown message ID {} from peer {}, payload length: {}\n", msg->ID,
          common::EscapeBytes(std::string_view(reinterpret_cast<const char*>(ID.data()), 8)), len);
      return common::Ok();
  }
}

void Connection::clearPendingRequests() {
  while (requestQueue.TryReceive()) {
  }
}

}  // namespace peer
