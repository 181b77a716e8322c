#pragma once

namespace metrics {

// Whether the request and statement counters are compiled in (CMake option
// METRICS). Without them the hooks vanish, which is how their cost is measured.
#ifdef FLIGHT_METRICS_OFF
inline constexpr bool kEnabled = false;
#else
inline constexpr bool kEnabled = true;
#endif

}  // namespace metrics
