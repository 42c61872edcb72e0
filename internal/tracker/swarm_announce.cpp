#include "internal/tracker/swarm_announce.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>
#include <stop_token>
#include <thread>

#include "internal/common/mutex.hpp"

namespace tracker {

namespace {

using Clock = std::chrono::steady_clock;

bool givesPeers(const common::Result<TrackerResponse>& got) {
  return got && (!got->Peers.empty() || !got->Peers6.empty());
}

// The announces of one round, each on its own thread, and what they found.
struct Round {
  common::Mutex mu;
  std::condition_variable_any changed;  // an announce ended
  std::vector<std::optional<common::Result<TrackerResponse>>> outcomes GUARDED_BY(mu);
  std::deque<std::size_t> ended GUARDED_BY(mu);  // indices, in the order they ended
};

}  // namespace

std::chrono::seconds SwarmAnswer::Wait() const {
  // At most an hour: a tracker's number is taken as it stands, and one past
  // 2^63 nanoseconds would wrap the clock's sum into the past (an announce
  // loop) while a merely huge one would never ask again.
  constexpr int64_t kMaxWaitSeconds = 3600;
  if (MinInterval > 0) return std::chrono::seconds(std::min(MinInterval, kMaxWaitSeconds));
  if (Interval > 0) return std::chrono::seconds(std::min(Interval, kMaxWaitSeconds));
  return std::chrono::seconds(60);
}

SwarmAnnouncer::SwarmAnnouncer(std::vector<std::vector<std::string>> tiers, SwarmOptions options,
                               std::uint64_t seed)
    : options_(options) {
  std::mt19937_64 random(seed);
  std::set<std::string> seen;
  for (auto& tier : tiers) {
    std::vector<std::string> kept;
    for (auto& url : tier) {
      if (seen.insert(url).second) kept.push_back(std::move(url));
    }
    if (kept.empty()) continue;
    std::shuffle(kept.begin(), kept.end(), random);
    tiers_.push_back(std::move(kept));
  }
  options_.MaxAtOnce = std::max<std::size_t>(options_.MaxAtOnce, 1);
}

SwarmAnswer SwarmAnnouncer::Announce(const TrackerClient& client, const TrackerRequest& request,
                                     const std::function<void(const TrackerFailure&)>& onFailure) {
  std::vector<std::string> order;
  for (const auto& tier : tiers_) order.insert(order.end(), tier.begin(), tier.end());
  return run(order, client, request, onFailure);
}

SwarmAnswer SwarmAnnouncer::Again(const TrackerClient& client, const TrackerRequest& request,
                                  const std::function<void(const TrackerFailure&)>& onFailure) {
  std::vector<std::string> order;
  if (!answered_.empty()) order.push_back(answered_);
  for (const auto& tier : tiers_) {
    for (const auto& url : tier) {
      if (url != answered_) order.push_back(url);
    }
  }
  return run(order, client, request, onFailure);
}

SwarmAnswer SwarmAnnouncer::run(const std::vector<std::string>& order, const TrackerClient& client,
                                const TrackerRequest& request,
                                const std::function<void(const TrackerFailure&)>& onFailure) {
  SwarmAnswer answer;
  const auto deadline = Clock::now() + options_.Budget;
  Round round;
  {
    common::MutexLock lock(round.mu);
    round.outcomes.resize(order.size());
  }
  // Declared after the round, so they are joined before it goes.
  std::vector<std::jthread> asking;
  std::size_t next = 0;
  std::size_t inFlight = 0;
  auto nextStart = Clock::now();

  auto start = [&] {
    const std::size_t i = next++;
    ++inFlight;
    nextStart = Clock::now() + options_.Stagger;
    asking.emplace_back([&round, &client, &request, &order, deadline, i](std::stop_token stop) {
      TrackerRequest attempt = request;
      auto got = client.Announce(order[i], attempt, AnnounceLimits{.Stop = stop, .Deadline = deadline});
      common::MutexLock lock(round.mu);
      round.outcomes[i] = std::move(got);
      round.ended.push_back(i);
      round.changed.notify_all();
    });
  };
  // Takes what ended; true once one gave peers.
  auto take = [&](std::size_t i, common::Result<TrackerResponse> got) {
    --inFlight;
    if (givesPeers(got)) {
      answer.URL = order[i];
      answer.Interval = got->Interval;
      answer.MinInterval = got->MinInterval;
      answer.Response = std::move(*got);
      return true;
    }
    TrackerFailure failure = DescribeFailure(order[i], got);
    if (onFailure) onFailure(failure);
    answer.Failures.push_back(std::move(failure));
    // A tracker that has answered frees its place for the next at once.
    nextStart = Clock::now();
    return false;
  };
  using Ended = std::pair<std::size_t, common::Result<TrackerResponse>>;
  // The next ended announce, or nothing once `until` passes.
  auto wait = [&](std::optional<Clock::time_point> until) -> std::optional<Ended> {
    common::UniqueLock lock(round.mu);
    if (until) {
      while (round.ended.empty() && Clock::now() < *until) round.changed.wait_until(lock, *until);
    } else {
      while (round.ended.empty()) round.changed.wait(lock);
    }
    if (round.ended.empty()) return std::nullopt;
    const std::size_t i = round.ended.front();
    round.ended.pop_front();
    auto got = std::move(*round.outcomes[i]);
    return std::make_pair(i, std::move(got));
  };

  bool found = false;
  while (!found && (next < order.size() || inFlight > 0)) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const bool mayStart = next < order.size() && inFlight < options_.MaxAtOnce;
    if (mayStart && now >= nextStart) {
      start();
      continue;
    }
    auto ended = wait(mayStart ? std::min(nextStart, deadline) : deadline);
    if (ended) found = take(ended->first, std::move(ended->second));
  }

  // The rest are cut off. Past the budget, what they come to still counts:
  // one may have answered in the same instant.
  for (auto& t : asking) t.request_stop();
  const bool budgetSpent = !found;
  while (inFlight > 0) {
    auto ended = wait(std::nullopt);
    if (!ended) break;
    if (budgetSpent && !found) {
      found = take(ended->first, std::move(ended->second));
    } else {
      --inFlight;
    }
  }
  asking.clear();  // joins; each has reported, so none waits
  answer.NotTried = order.size() - next;

  if (found) {
    answered_ = answer.URL;
    for (auto& tier : tiers_) {
      const auto at = std::find(tier.begin(), tier.end(), answer.URL);
      if (at != tier.end()) std::rotate(tier.begin(), at, at + 1);
    }
  }
  return answer;
}

void AnnounceStopped(const TrackerClient& client, const std::string& url, const TrackerRequest& request,
                     std::chrono::milliseconds bound) {
  TrackerRequest stopped = request;
  stopped.Event = "stopped";
  (void)client.Announce(url, stopped, AnnounceLimits{.Stop = {}, .Deadline = Clock::now() + bound});
}

}  // namespace tracker
