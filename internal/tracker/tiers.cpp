#include "internal/tracker/tiers.hpp"

#include "internal/common/console.hpp"

namespace tracker {

TrackerFailure DescribeFailure(const std::string& url, const common::Result<TrackerResponse>& got) {
  TrackerFailure failure{.URL = url, .Reason = {}, .Failed = false};
  if (!got) {
    failure.Failed = true;
    failure.Reason = common::CutMiddle(got.error().Message(), kMaxReasonBytes);
  } else {
    // A tracker's reason is its own text: escaped, so it cannot drive the terminal.
    failure.Reason = got->FailureReason.empty()
                         ? "no peers"
                         : common::CutMiddle(common::EscapeBytes(got->FailureReason), kMaxReasonBytes);
  }
  return failure;
}

OrderedAnnounce AnnounceInOrder(const TrackerClient& client, const std::vector<std::string>& urls,
                                const TrackerRequest& request, std::chrono::steady_clock::duration budget,
                                const std::function<void(const TrackerFailure&)>& onFailure) {
  OrderedAnnounce out;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0 && std::chrono::steady_clock::now() >= deadline) {
      out.NotTried = urls.size() - i;
      break;
    }
    TrackerRequest attempt = request;
    auto got = client.Announce(urls[i], attempt);
    if (got && !got->Peers.empty()) {
      out.Response = std::move(*got);
      break;
    }
    TrackerFailure failure = DescribeFailure(urls[i], got);
    if (onFailure) onFailure(failure);
    out.Failures.push_back(std::move(failure));
  }
  return out;
}

}  // namespace tracker
