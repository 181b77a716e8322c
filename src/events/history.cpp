/*
 * Reads one page of a booking's events by running a query built on EventSelect and handing its
 * rows to ReadEvents.
 */
#include "events/history.hpp"

#include <utility>

#include <fmt/format.h>

#include "events/event_rows.hpp"
#include "store/run.hpp"

namespace events {

boost::asio::awaitable<failure::Expected<std::vector<Event>>> BookingHistory(
    store::Pool& pool, std::uint64_t bookingId, store::Page page, std::source_location where) {
  // Paging goes by version, not by offset: after 3 with limit 2 gives versions 4 and 5, if they
  // exist.
  static const std::string sql = fmt::format(
      "{} WHERE e.\"booking_id\" = $1 AND e.\"version\" > $2 ORDER BY e.\"version\" LIMIT $3",
      EventSelect());
  const store::BoundList params{store::BindValue(bookingId), store::BindValue(page.after),
                                store::BindValue(page.limit)};
  const store::Outcome outcome =
      co_await store::Run(pool, sql, params, store::RunMode::Lookup, nullptr, where);
  if (!outcome.done) co_return outcome.done.Error();
  co_return ReadEvents(outcome.result.get());
}

}  // namespace events
