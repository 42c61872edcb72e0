#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/tracker/client.hpp"
#include "internal/tracker/types.hpp"

namespace tracker {

// The most of a tracker's failure, in bytes, that a line quotes: its reason
// or its error, the rest cut from the middle (common::CutMiddle).
constexpr std::size_t kMaxReasonBytes = 512;

// One tracker that gave no peers: its address as given and why.
struct TrackerFailure {
  std::string URL;
  std::string Reason;   // the error's message, the tracker's own reason, or "no peers"; cut to kMaxReasonBytes
  bool Failed = false;  // an error, not an answer without peers
};

// A tracker's outcome told as a failure: its error, its own reason
// (escaped), or "no peers"; the caller has found it gave no peers it wants.
TrackerFailure DescribeFailure(const std::string& url, const common::Result<TrackerResponse>& got);

// What asking the trackers in order came to.
struct OrderedAnnounce {
  std::optional<TrackerResponse> Response;  // the first answer with peers
  std::vector<TrackerFailure> Failures;     // in the order tried
  std::size_t NotTried = 0;                 // left when the budget ran out
};

// Announces to each address in turn until one answers with peers. A fresh
// copy of `request` goes to each (an announce completes it in place).
// `onFailure` hears of each failure as it happens. Once `budget` is spent no
// further tracker is asked: a torrent listing a thousand dead trackers must
// not keep the run at its start for hours.
OrderedAnnounce AnnounceInOrder(const TrackerClient& client, const std::vector<std::string>& urls,
                                const TrackerRequest& request, std::chrono::steady_clock::duration budget,
                                const std::function<void(const TrackerFailure&)>& onFailure = {});

}  // namespace tracker
