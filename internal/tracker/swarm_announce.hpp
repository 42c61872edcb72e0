#pragma once

// Announces for a whole swarm: a torrent's tiers asked in BEP 12 order, a
// silent tracker not holding up the next, and the answering tracker asked
// again later.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/tracker/client.hpp"
#include "internal/tracker/tiers.hpp"
#include "internal/tracker/types.hpp"

namespace tracker {

struct SwarmOptions {
  // A tracker silent this long no longer holds up the next one in order,
  // which is asked meanwhile.
  std::chrono::milliseconds Stagger{3000};
  std::size_t MaxAtOnce = 3;  // trackers asked at once, at most
  // The whole call; then the trackers still asked are cut off and no
  // further one is asked.
  std::chrono::milliseconds Budget{30000};
};

// What one round of announces came to.
struct SwarmAnswer {
  std::optional<TrackerResponse> Response;  // the first answer with peers (IPv4 or IPv6)
  std::string URL;                          // the tracker that gave it
  int64_t Interval = 0;                     // its "interval", seconds
  int64_t MinInterval = 0;                  // its "min interval", seconds; 0 when it gave none
  std::vector<TrackerFailure> Failures;     // as they happened
  std::size_t NotTried = 0;                 // never asked: an answer came first, or the budget ran out

  // The soonest the answering tracker wants to be asked again: its min
  // interval, else its interval, else a minute; never more than an hour.
  std::chrono::seconds Wait() const;
};

// The trackers of one torrent for the whole run, in the order BEP 12 gives
// them: each tier shuffled once, tiers in order, and a tracker that answers
// with peers moved to the front of its tier. One call at a time.
class SwarmAnnouncer {
 public:
  // With an "announce-list" the caller passes its tiers alone (the lone
  // "announce" is not asked on its own); without one, {{announce}}. An
  // address listed twice keeps its first place; empty tiers are dropped.
  explicit SwarmAnnouncer(std::vector<std::vector<std::string>> tiers, SwarmOptions options = {},
                          std::uint64_t seed = std::random_device{}());

  // Asks in order until a tracker answers with peers. A fresh copy of
  // `request` goes to each. `onFailure` hears of each failure as it
  // happens, on the calling thread. Every thread it starts has ended when
  // it returns.
  SwarmAnswer Announce(const TrackerClient& client, const TrackerRequest& request,
                       const std::function<void(const TrackerFailure&)>& onFailure = {});

  // The same, the tracker that answered last asked first.
  SwarmAnswer Again(const TrackerClient& client, const TrackerRequest& request,
                    const std::function<void(const TrackerFailure&)>& onFailure = {});

  // The tiers in their order now.
  const std::vector<std::vector<std::string>>& Tiers() const { return tiers_; }

 private:
  SwarmAnswer run(const std::vector<std::string>& order, const TrackerClient& client, const TrackerRequest& request,
                  const std::function<void(const TrackerFailure&)>& onFailure);

  std::vector<std::vector<std::string>> tiers_;
  SwarmOptions options_;
  std::string answered_;  // the last tracker that gave peers
};

// One "stopped" announce of `request` to `url`, as a run ends; its outcome
// is of no use then and is ignored. Returns within `bound`.
void AnnounceStopped(const TrackerClient& client, const std::string& url, const TrackerRequest& request,
                     std::chrono::milliseconds bound = std::chrono::seconds(2));

}  // namespace tracker
