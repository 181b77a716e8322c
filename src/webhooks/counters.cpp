/*
 * Renders the delivery counters as Prometheus text. Exposition writes the log-wide gauge first,
 * then one family per endpoint counter, each through PerEndpoint with a lambda that loads the
 * atomic to show. The loads are separate, so a scrape made while a sender is counting can mix
 * values from slightly different moments.
 */
#include "webhooks/counters.hpp"

#include <fmt/format.h>

namespace webhooks {
namespace {

// The format wants these two lines at most once per metric name and ahead of its samples, so call
// this once per family.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <class Read>
void PerEndpoint(std::string& out, const Counters& counters, std::string_view name,
                 std::string_view type, std::string_view help, Read read) {
  // Without endpoints the family is left out whole instead of being announced with no samples.
  if (counters.endpoints.empty()) return;
  Family(out, name, type, help);
  std::size_t position = 0;
  for (const EndpointCounters& endpoint : counters.endpoints) {
    // The increment comes before the use, so labels count from 1. Doubled braces are fmt's escape
    // for literal ones.
    out += fmt::format("{}{{webhook=\"{}\"}} {}\n", name, ++position, read(endpoint));
  }
}

}  // namespace

std::string Exposition(const Counters& counters) {
  std::string out;
  Family(out, "booking_events_written", "gauge",
         "Events in the booking event log, by the newest event's id (all instances).");
  out += fmt::format("booking_events_written {}\n", counters.eventsWritten.load());
  PerEndpoint(out, counters, "webhook_deliveries_sent_total", "counter",
              "Delivery attempts sent, by position in WEBHOOK_URLS.",
              [](const EndpointCounters& e) { return e.sent.load(); });
  PerEndpoint(out, counters, "webhook_deliveries_acknowledged_total", "counter",
              "Deliveries a 2xx answer acknowledged.",
              [](const EndpointCounters& e) { return e.acknowledged.load(); });
  PerEndpoint(out, counters, "webhook_deliveries_retried_total", "counter",
              "Attempts that failed and were scheduled again.",
              [](const EndpointCounters& e) { return e.retried.load(); });
  PerEndpoint(out, counters, "webhook_deliveries_failed_total", "counter",
              "Deliveries given up after WEBHOOK_RETRY_SECONDS.",
              [](const EndpointCounters& e) { return e.failed.load(); });
  PerEndpoint(out, counters, "webhook_oldest_pending_seconds", "gauge",
              "Age of the oldest delivery still pending.",
              [](const EndpointCounters& e) { return e.oldestPendingSeconds.load(); });
  return out;
}

}  // namespace webhooks
