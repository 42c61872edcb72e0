#include "internal/torrent/dialer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <asio/post.hpp>

#include "internal/common/console.hpp"
#include "internal/common/event_loop.hpp"
#include "internal/peer/dial.hpp"

namespace torrent {

DialFunc NewDialer(const Torrent& t, const common::Bytes20& peerID, std::chrono::steady_clock::duration connectTimeout,
                   bool extensions) {
  const auto numPieces = static_cast<int64_t>(t.Info->Pieces.size());
  return [infoHash = t.InfoHash, peerID, numPieces, connectTimeout, extensions](const std::string& address,
                                                                                  std::stop_token stop, DialDone done) {
    peer::DialPeer(
        address, std::chrono::steady_clock::now() + connectTimeout, std::move(stop), infoHash, peerID,
        [numPieces, extensions, done = std::move(done)](common::Result<peer::Dialed> p) {
          if (!p) return done(std::move(p).error());
          // A torrent of more pieces than the default frame limit
          // covers still needs its peers' bitfields.
          auto conn = peer::NewConnection(std::move(p->Socket), {.MaxFrameSize = peer::MaxFrameSizeFor(numPieces),
                                                                 .NumPieces = numPieces,
                                                                 .Extensions = extensions});
          conn->ID = p->ID;
          conn->HandshakeRoundTrip = p->HandshakeRoundTrip;
          conn->RemoteBits = p->RemoteBits;
          conn->Start();
          done(std::move(conn));
        },
        peer::kHandshakeTimeout, extensions);
  };
}

Dialer::Dialer(DialFunc dial, std::size_t maxAtOnce)
    : dial_(std::move(dial)),
      maxAtOnce_(maxAtOnce),
      // Every result of the first batches fits: none is ever turned away.
      early_(std::make_shared<common::Channel<DialResult>>(std::numeric_limits<std::size_t>::max())) {}

bool Dialer::Dial(std::size_t index, const std::string& address) {
  if (Stopped() || inFlight_.size() >= maxAtOnce_ || inFlight_.contains(index)) return false;
  inFlight_.emplace(index, Attempt{address, !sink_});
  // A dial may answer at once (an address that does not parse): the
  // result still comes on a later turn of the loop, so the caller's pass
  // is never re-entered.
  dial_(address, stop_.get_token(),
        [self = shared_from_this(), index](common::Result<std::shared_ptr<peer::Connection>> conn) {
          asio::post(common::NetworkLoop(), [self, index, conn = std::move(conn)]() mutable {
            self->finished(index, std::move(conn));
          });
        });
  return true;
}

void Dialer::finished(std::size_t index, common::Result<std::shared_ptr<peer::Connection>> conn) {
  const auto it = inFlight_.find(index);
  if (it == inFlight_.end()) return;
  DialResult r{nullptr, std::move(it->second.address), std::nullopt, index, it->second.early};
  inFlight_.erase(it);
  if (conn) {
    r.conn = std::move(*conn);
  } else {
    r.err = std::move(conn).error();
  }
  if (Stopped() && r.conn && !sink_) {
    r.conn->Stop();  // nothing would stop it later
  } else if (sink_) {
    sink_(std::move(r));
  } else {
    (void)early_->TryOffer(std::move(r));
  }
  if (Stopped() && inFlight_.empty()) sink_ = nullptr;
}

void Dialer::ReportTo(Sink sink) {
  sink_ = std::move(sink);
  while (auto r = early_->TryReceive()) sink_(std::move(*r));
  if (Stopped() && inFlight_.empty()) sink_ = nullptr;
}

void Dialer::Stop() {
  stop_.request_stop();
  if (inFlight_.empty()) sink_ = nullptr;
}

std::vector<std::size_t> FirstBatches::start(std::size_t count, Clock::time_point now) {
  std::vector<std::size_t> indices;
  for (std::size_t i = started_; i < started_ + count; ++i) indices.push_back(i);
  started_ += count;
  batchStart_ = now;
  deadline_ = now + rules_.Overall;
  return indices;
}

std::vector<std::size_t> FirstBatches::Begin(Clock::time_point now) {
  const std::size_t count = std::min(addresses_, rules_.Batch);
  common::Print("   🚀 Attempting {} peers in parallel (timeout: {})...\n", count,
                common::FormatDuration(rules_.ConnectTimeout));
  return start(count, now);
}

void FirstBatches::Expire() {
  // With nothing connected, giving up now would leave the rest of the list
  // untried because of a batch of slow addresses: each attempt reports
  // within its connect and handshake limits, so wait for them.
  const auto slowest = batchStart_ + rules_.ConnectTimeout + rules_.HandshakeTimeout + rules_.Slack;
  if (connected_ == 0 && deadline_ < slowest) {
    deadline_ = slowest;
    return;
  }
  common::Print("   ⏰ Connection timeout reached\n");
  timedOut_ = true;
}

void FirstBatches::Report(const DialResult& r) {
  ++received_;
  if (r.err) {
    common::Print("   ❌ {}: {}\n", r.addr, *r.err);
  } else {
    common::Print("   ✅ Connected to {}\n", r.addr);
    ++connected_;
  }
}

std::vector<std::size_t> FirstBatches::NextBatch(Clock::time_point now) {
  if (connected_ > 0 || received_ < started_ || started_ >= addresses_) return {};
  const std::size_t more = std::min(addresses_ - started_, rules_.Batch);
  common::Print("   🚀 Attempting {} more peers in parallel (timeout: {})...\n", more,
                common::FormatDuration(rules_.ConnectTimeout));
  return start(more, now);
}

}  // namespace torrent
