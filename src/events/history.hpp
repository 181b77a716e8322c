#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <source_location>
#include <vector>

#include "events/event.hpp"
#include "failure/expected.hpp"
#include "store/pool.hpp"
#include "store/selection.hpp"

namespace events {

// The booking's events with versions above page.after, by version, at most
// page.limit of them; read on the loop's reader like any lookup.
boost::asio::awaitable<failure::Expected<std::vector<Event>>> BookingHistory(
    store::Pool& pool, std::uint64_t bookingId, store::Page page,
    std::source_location where = std::source_location::current());

}  // namespace events
