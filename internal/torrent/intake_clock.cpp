#include "internal/torrent/intake_clock.hpp"

#include <algorithm>

namespace torrent {

Moment IntakeClock::At(Clock::time_point now) const {
  common::MutexLock lock(mu_);
  return {now, total_ + (waiting_ > 0 ? now - since_ : Clock::duration::zero())};
}

IntakeClock::Clock::duration IntakeClock::Between(const Moment& since, const Moment& now) {
  return std::max(Clock::duration::zero(), (now.At - since.At) - (now.Stalled - since.Stalled));
}

void IntakeClock::BeginStall() {
  const auto now = Clock::now();
  common::MutexLock lock(mu_);
  if (waiting_++ == 0) since_ = now;
}

void IntakeClock::EndStall() {
  const auto now = Clock::now();
  common::MutexLock lock(mu_);
  if (--waiting_ > 0) return;
  total_ += now - since_;
}

}  // namespace torrent
