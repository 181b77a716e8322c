#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "failure/expected.hpp"
#include "store/pool.hpp"

// The statements of the webhook_deliveries table (see store/schema/event_log.cpp).
namespace webhooks {

struct Delivery {
  std::uint64_t id = 0;
  std::int64_t attempt = 0;  // 1 for the first
  events::Event event;
};

// Claims up to `most` deliveries of the endpoint that are due, skipping those
// another sender holds, and leases them for `lease`: until then no one else
// claims them, after it anyone may.
boost::asio::awaitable<failure::Expected<std::vector<Delivery>>> ClaimDue(
    store::Pool& pool, const std::string& endpoint, std::size_t most,
    std::chrono::milliseconds lease);

// A 2xx answer: done.
boost::asio::awaitable<failure::Expected<>> Acknowledge(store::Pool& pool,
                                                        const Delivery& delivery);

// Any other outcome: due again after `wait`, or failed for good when that
// falls past `retryFor` after the event. True when it is failed. A delivery
// that another sender claimed since is left to it.
boost::asio::awaitable<failure::Expected<bool>> Reschedule(store::Pool& pool,
                                                           const Delivery& delivery,
                                                           const std::string& error,
                                                           std::chrono::milliseconds wait,
                                                           std::chrono::seconds retryFor);

// Makes the registered endpoints exactly these (their digests): events
// committed from then on get one delivery for each.
boost::asio::awaitable<failure::Expected<>> RegisterEndpoints(
    store::Pool& pool, const std::vector<std::string>& digests);

// Deletes up to `batch` deliveries acknowledged or failed before `age` ago.
boost::asio::awaitable<failure::Expected<std::int64_t>> PurgeFinished(store::Pool& pool,
                                                                      std::chrono::hours age,
                                                                      std::int64_t batch);

// The newest event's id; and, per endpoint digest, the age in seconds of its
// oldest pending delivery (none for an endpoint with nothing pending).
struct Backlog {
  std::uint64_t newestEvent = 0;
  std::vector<std::pair<std::string, double>> oldestPending;
};
boost::asio::awaitable<failure::Expected<Backlog>> ReadBacklog(
    store::Pool& pool, const std::vector<std::string>& digests);

}  // namespace webhooks
