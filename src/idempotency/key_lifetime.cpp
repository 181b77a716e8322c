/*
 * Subtracts the lifetime in whole seconds, leaving the nanoseconds alone: 24 hours moves the
 * cutoff back 86400 seconds.
 */
#include "idempotency/key_lifetime.hpp"

namespace idempotency {

wallclock::Timestamp ExpiryCutoff(const wallclock::Timestamp& now, std::chrono::hours lifetime) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  return wallclock::Timestamp::Local(now.seconds - seconds, now.nanos);
}

}  // namespace idempotency
