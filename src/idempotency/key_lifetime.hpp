#pragma once

#include <chrono>

#include "wallclock/timestamp.hpp"

namespace idempotency {

// Keys kept since before this instant are expired at `now`: a key past its
// lifetime counts as new, for a request and for the purge alike.
wallclock::Timestamp ExpiryCutoff(const wallclock::Timestamp& now, std::chrono::hours lifetime);

}  // namespace idempotency
