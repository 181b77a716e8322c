#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

// What /metrics shows of the deliveries, per endpoint by its position in
// WEBHOOK_URLS (never its URL: /metrics is open and a URL may carry a token).
// Written by the endpoint's sender on one loop, read by any loop's scrape.
namespace webhooks {

struct EndpointCounters {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<std::uint64_t> retried{0};
  std::atomic<std::uint64_t> failed{0};
  // Seconds since the oldest pending delivery's event, as last looked at; 0 when none waits.
  std::atomic<double> oldestPendingSeconds{0};
};

struct Counters {
  std::deque<EndpointCounters> endpoints;  // in WEBHOOK_URLS order; a deque: atomics stay put
  // The newest event's id in the log, as last looked at: the events written by every
  // instance, counted by the sequence (a change rolled back uses an id too).
  std::atomic<std::uint64_t> eventsWritten{0};
};

// The Prometheus text of the counters.
std::string Exposition(const Counters& counters);

}  // namespace webhooks
