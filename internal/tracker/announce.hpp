#pragma once

#include <string>
#include <string_view>

// Announce and buildTrackerURL are operations of TrackerClient (client.hpp).
#include "internal/tracker/client.hpp"

namespace tracker {

// Query escaping: letters, digits and "-_.~" stay, every other byte (a space
// included) becomes "%XX" with upper-case hex digits.
std::string formEscape(std::string_view raw);

}  // namespace tracker
