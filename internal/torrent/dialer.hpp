#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/common/buffer.hpp"
#include "internal/common/channel.hpp"
#include "internal/common/result.hpp"
#include "internal/peer/connection.hpp"
#include "internal/peer/handshake.hpp"
#include "internal/torrent/peer_pool.hpp"
#include "internal/torrent/torrent.hpp"

namespace torrent {

// What a dial ends with: a started connection, or why not.
using DialDone = std::function<void(common::Result<std::shared_ptr<peer::Connection>>)>;
// Dials an address and calls done once (the program's own dial does both
// on the network loop, with no task of its own); woken by stop.
using DialFunc = std::function<void(const std::string& address, std::stop_token stop, DialDone done)>;

// The dial of this program: connect, handshake, and a started connection
// whose frame limit admits the torrent's bitfield. extensions: offer the
// extension protocol and the fast extension, and speak them where the
// remote offers them too.
DialFunc NewDialer(const Torrent& t, const common::Bytes20& peerID, std::chrono::steady_clock::duration connectTimeout,
                   bool extensions = false);

// Every dial of the run, from STEP 6's first batches to the places' later
// ones: which addresses are being dialled, and where their results go. Until
// the download takes them (ReportTo), results wait in a queue that STEP 6
// reads from its own task; from then on each goes to the download as it
// comes, those of STEP 6 still out included. Lives on the network loop: all
// but Results are called there.
class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  using Sink = std::function<void(DialResult)>;

  // maxAtOnce: dials in flight at once, at most.
  Dialer(DialFunc dial, std::size_t maxAtOnce);

  // Dials address `index`; false when it is being dialled already, the
  // limit is reached or the dialer is stopped. The result comes later,
  // never from within this call.
  bool Dial(std::size_t index, const std::string& address);
  std::size_t InFlight() const { return inFlight_.size(); }
  bool Dialling(std::size_t index) const { return inFlight_.contains(index); }

  // The results of dials before ReportTo, in the order they came; any task
  // may wait on it.
  common::Channel<DialResult>& Results() { return *early_; }
  // From now on every result goes to sink, those waiting in Results first.
  void ReportTo(Sink sink);
  // Cancels every dial in flight: what connects after is stopped, and what
  // fails still reports. The sink is let go once the last dial has reported.
  void Stop();
  bool Stopped() const { return stop_.stop_requested(); }

 private:
  void finished(std::size_t index, common::Result<std::shared_ptr<peer::Connection>> conn);

  const DialFunc dial_;
  const std::size_t maxAtOnce_;
  std::stop_source stop_;
  // Address by index, and whether it was dialled before ReportTo.
  struct Attempt {
    std::string address;
    bool early = false;
  };
  std::unordered_map<std::size_t, Attempt> inFlight_;
  const std::shared_ptr<common::Channel<DialResult>> early_;
  Sink sink_;
};

// STEP 6's batches: as many attempts as connections may be open, the first
// successes take the places. A batch ends when enough peers are connected,
// every attempt has reported, or its time is up; with nothing connected by
// then it waits until its slowest attempt must have reported (connect and
// handshake limits, and some slack), as a batch of slow addresses must not
// leave the rest of the list untried. While every attempt failed and
// addresses are left, the next batch follows. Prints STEP 6's lines; the
// clock is the caller's.
class FirstBatches {
 public:
  using Clock = std::chrono::steady_clock;

  struct Rules {
    std::size_t Batch = 15;  // attempts at once
    int Wanted = 5;          // connections that end the wait
    Clock::duration Overall = std::chrono::seconds(15);
    Clock::duration ConnectTimeout = std::chrono::seconds(10);
    Clock::duration HandshakeTimeout = peer::kHandshakeTimeout;
    Clock::duration Slack = std::chrono::seconds(5);
  };

  FirstBatches(std::size_t addresses, Rules rules) : addresses_(addresses), rules_(rules) {}

  // The first batch: the indices to dial.
  std::vector<std::size_t> Begin(Clock::time_point now);
  bool Done() const { return timedOut_ || connected_ >= rules_.Wanted || received_ >= started_; }
  // Until when the results are waited for.
  Clock::time_point Deadline() const { return deadline_; }
  // Nothing came by the deadline: it is put off once for a batch with
  // nothing connected, or the wait ends.
  void Expire();
  // An attempt reported.
  void Report(const DialResult& r);
  // After Report: the next batch's indices, when this one has all failed.
  std::vector<std::size_t> NextBatch(Clock::time_point now);

  int Connected() const { return connected_; }
  // Attempts not yet reported.
  std::size_t Outstanding() const { return started_ - received_; }

 private:
  std::vector<std::size_t> start(std::size_t count, Clock::time_point now);

  const std::size_t addresses_;
  const Rules rules_;
  std::size_t started_ = 0;
  std::size_t received_ = 0;
  int connected_ = 0;
  bool timedOut_ = false;
  Clock::time_point batchStart_{};
  Clock::time_point deadline_{};
};

}  // namespace torrent
