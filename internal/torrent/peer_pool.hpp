#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.hpp"
#include "internal/peer/connection.hpp"

namespace torrent {

// The outcome of one dial: exactly one of conn and err. index is the
// address's position in the tracker's list.
struct DialResult {
  std::shared_ptr<peer::Connection> conn;
  std::string addr;
  std::optional<common::Error> err;
  std::size_t index = 0;
  // Dialled by STEP 6, whose lines told of its batches: a failure that
  // reports after them goes unsaid.
  bool early = false;
};

// How a connection to an address ended, as far as trying it again goes.
enum class PeerOutcome {
  Delivered,  // sent us data: worth dialling again soon, however often
  Fruitless,  // failed to connect, left or was dropped without sending data
  Choked,     // kept us choked and sent nothing: fruitless, and remembered as such
  Replaced,   // let go, slower than the peers kept: tried again later, behind the untried
  Banned,     // lied to us: never again
};

// The first `limit` distinct addresses of a tracker's list, in its order: a
// list that names one peer many times would otherwise fill every attempt and
// place with it, and push the other peers past the limit.
std::vector<std::string> DistinctAddresses(const std::vector<std::string>& listed, std::size_t limit);

// Decides which of the tracker's addresses to dial when a connection is
// free. The tracker is asked once, so this
// list is all there is: an address that delivered data is dialled again
// after a short back-off, and is remembered with the rate it delivered at;
// one that delivers nothing is tried a few times, with a growing back-off,
// and then given up. Not thread-safe: its owner serialises calls.
class PeerPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int MaxFruitlessTries = 3;
    // An address whose last connection delivered is dialled every
    // PatientBackoff, and given up only after this many failed dials in a
    // row: a seeder that restarts is worth waiting for, and found soon
    // once it is back.
    int MaxFailedDialsAfterDelivery = 8;
    Clock::duration PatientBackoff = std::chrono::seconds(2);
    Clock::duration Backoff = std::chrono::seconds(1);  // doubled per fruitless try
    // A peer replaced for being slow waits this long (doubled per
    // replacement) before it may take a place again; it takes one only from
    // a peer it outran by a quarter, so a peer that replaced it and proved
    // slower still does not keep its place for the rest of the run.
    Clock::duration ReplacedBackoff = std::chrono::seconds(5);
  };

  // addresses: the tracker's list, already cut to the addresses considered.
  // The first `inFlight` have attempts under way (STEP 6's, made before the
  // pool was handed over); Connected/Ended/Failed report on them like on
  // any other.
  PeerPool(std::vector<std::string> addresses, std::size_t inFlight, Options options);
  PeerPool(std::vector<std::string> addresses, std::size_t inFlight)
      : PeerPool(std::move(addresses), inFlight, Options{}) {}

  // The next address to dial now, marked as in flight; untried addresses
  // first, in the tracker's order, then those whose back-off has passed.
  std::optional<std::size_t> Next(Clock::time_point now);
  // For a place that would stay empty: Next, or else the waiting address
  // due soonest whose last try did not fail, its back-off cut short.
  std::optional<std::size_t> NextForFreePlace(Clock::time_point now);
  // The untried address that comes first, not marked.
  std::optional<std::size_t> FirstUntried() const;
  // Of the addresses whose back-off has passed, the one that delivered
  // fastest, not marked; only addresses with a measured rate.
  std::optional<std::size_t> FastestDue(Clock::time_point now) const;
  // Addresses a later announce listed: those not known yet are appended,
  // untried, in the order given. Returns how many were new.
  std::size_t Add(const std::vector<std::string>& addresses);
  // Marks address i as in flight (a dial of it begins).
  void Take(std::size_t i);
  // The rate address i last delivered at, bytes per second; 0 if never measured.
  double Rate(std::size_t i) const { return entries_[i].rate; }
  // A dial of address i gave a connection.
  void Connected(std::size_t i);
  // A dial of address i failed.
  void Failed(std::size_t i, Clock::time_point now);
  // The connection to address i ended; rate: what it delivered at, if measured.
  void Ended(std::size_t i, PeerOutcome outcome, Clock::time_point now, double rate = 0);

  // Nothing is in flight or connected and no address is left to try, now or
  // after a back-off.
  bool Exhausted() const;
  // Some address could be dialled now: untried, or its back-off passed.
  bool HasCandidate(Clock::time_point now) const;
  // Some address was never tried.
  bool HasUntried() const;
  // Every address that was connected ended by keeping us choked.
  bool AllKeptUsChoked() const;
  const std::string& Address(std::size_t i) const { return entries_[i].address; }
  std::size_t Size() const { return entries_.size(); }

 private:
  enum class State { Untried, InFlight, Connected, Waiting, GivenUp };
  struct Entry {
    std::string address;
    State state = State::Untried;
    int fruitless = 0;  // tries in a row that brought nothing
    int replaced = 0;   // times it gave its place to a faster peer
    bool choked = false;  // its last connection kept us choked
    bool connected = false;  // some dial of it succeeded
    bool patient = false;    // its last connection sent data: failed dials are borne longer
    double rate = 0;         // bytes per second, as last measured
    Clock::time_point retryAt{};
  };
  void retryLater(Entry& e, Clock::time_point now);

  const Options options_;
  std::vector<Entry> entries_;
};

}  // namespace torrent
