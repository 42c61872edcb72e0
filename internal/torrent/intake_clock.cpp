#include "internal/torrent/intake_clock.hpp"

#include <algorithm>

namespace torrent {

Moment IntakeClock::At(Clock::time_point now) const {
  return {now, total_ + (waiting_ > 0 ? now - since_ : Clock::duration::zero())};
}

IntakeClock::Clock::duration IntakeClock::Between(const Moment& since, const Moment& now) {
  return std::max(Clock::duration::zero(), (now.At - since.At) - (now.Stalled - since.Stalled));
}

void IntakeClock::BeginStall() {
  if (waiting_++ == 0) since_ = Clock::now();
}

void IntakeClock::EndStall() {
  if (--waiting_ > 0) return;
  total_ += Clock::now() - since_;
}

}  // namespace torrent
