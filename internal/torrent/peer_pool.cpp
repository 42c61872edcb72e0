#include "internal/torrent/peer_pool.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace torrent {

std::vector<std::string> DistinctAddresses(const std::vector<std::string>& listed, std::size_t limit) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& address : listed) {
    if (out.size() >= limit) break;
    if (seen.insert(address).second) out.push_back(address);
  }
  return out;
}

PeerPool::PeerPool(std::vector<std::string> addresses, std::size_t inFlight, Options options)
    : options_(options) {
  entries_.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    entries_.push_back({std::move(addresses[i]), i < inFlight ? State::InFlight : State::Untried});
  }
}

std::optional<std::size_t> PeerPool::Next(Clock::time_point now) {
  std::optional<std::size_t> next = FirstUntried();
  if (!next) {
    // Of those waiting, the one due first.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.state != State::Waiting || e.retryAt > now) continue;
      if (!next || e.retryAt < entries_[*next].retryAt) next = i;
    }
  }
  if (next) Take(*next);
  return next;
}

std::optional<std::size_t> PeerPool::NextForFreePlace(Clock::time_point now) {
  if (auto next = Next(now)) return next;
  // Only a back-off that is a preference is cut short: one after a failed
  // try keeps its pace, or a seeder that is away would be dialled every
  // tick and given up long before it is back.
  std::optional<std::size_t> soonest;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].state != State::Waiting || entries_[i].fruitless > 0) continue;
    if (!soonest || entries_[i].retryAt < entries_[*soonest].retryAt) soonest = i;
  }
  if (soonest) Take(*soonest);
  return soonest;
}

std::optional<std::size_t> PeerPool::FirstUntried() const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].state == State::Untried) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> PeerPool::FastestDue(Clock::time_point now) const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.state != State::Waiting || e.retryAt > now || e.rate <= 0) continue;
    if (!best || e.rate > entries_[*best].rate) best = i;
  }
  return best;
}

std::size_t PeerPool::Add(const std::vector<std::string>& addresses) {
  std::size_t added = 0;
  for (const std::string& a : addresses) {
    const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.address == a; });
    if (known) continue;
    entries_.push_back({a, State::Untried});
    ++added;
  }
  return added;
}

void PeerPool::Take(std::size_t i) { entries_.at(i).state = State::InFlight; }

void PeerPool::Connected(std::size_t i) {
  Entry& e = entries_.at(i);
  e.state = State::Connected;
  e.connected = true;
}

void PeerPool::Failed(std::size_t i, Clock::time_point now) {
  Entry& e = entries_.at(i);
  ++e.fruitless;
  retryLater(e, now);
}

void PeerPool::Ended(std::size_t i, PeerOutcome outcome, Clock::time_point now, double rate) {
  Entry& e = entries_.at(i);
  e.choked = outcome == PeerOutcome::Choked;
  if (rate > 0) e.rate = rate;
  e.patient = outcome == PeerOutcome::Delivered || outcome == PeerOutcome::Replaced;
  switch (outcome) {
    case PeerOutcome::Banned:
      e.state = State::GivenUp;
      return;
    case PeerOutcome::Delivered:
      e.fruitless = 0;
      break;
    case PeerOutcome::Fruitless:
    case PeerOutcome::Choked:
      ++e.fruitless;
      break;
    case PeerOutcome::Replaced:
      // It delivered, only slowly: not given up, but the others come first.
      e.fruitless = 0;
      e.state = State::Waiting;
      e.retryAt = now + options_.ReplacedBackoff * (1 << std::min(e.replaced, 4));
      ++e.replaced;
      return;
  }
  retryLater(e, now);
}

void PeerPool::retryLater(Entry& e, Clock::time_point now) {
  if (e.fruitless >= (e.patient ? options_.MaxFailedDialsAfterDelivery : options_.MaxFruitlessTries)) {
    e.state = State::GivenUp;
    return;
  }
  // 1, 2, 4, ... back-offs: a peer that keeps failing is not hammered.
  e.state = State::Waiting;
  e.retryAt = now + (e.patient && e.fruitless > 0 ? options_.PatientBackoff
                                                   : options_.Backoff * (1 << std::min(e.fruitless, 10)));
}

bool PeerPool::Exhausted() const {
  return std::none_of(entries_.begin(), entries_.end(),
                      [](const Entry& e) { return e.state != State::GivenUp; });
}

bool PeerPool::HasCandidate(Clock::time_point now) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.state == State::Untried || (e.state == State::Waiting && e.retryAt <= now);
  });
}

bool PeerPool::HasUntried() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.state == State::Untried; });
}

bool PeerPool::AllKeptUsChoked() const {
  bool any = false;
  for (const Entry& e : entries_) {
    if (!e.connected) continue;
    if (!e.choked) return false;
    any = true;
  }
  return any;
}

}  // namespace torrent
