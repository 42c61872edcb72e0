#pragma once

// The peer-list parsers are static operations of TrackerClient (client.hpp).
#include "internal/tracker/client.hpp"
