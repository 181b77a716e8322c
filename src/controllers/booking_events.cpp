#include "controllers/booking_events.hpp"

#include <vector>

#include "controllers/answers.hpp"
#include "controllers/caller.hpp"
#include "events/event.hpp"
#include "events/history.hpp"
#include "listing/page.hpp"
#include "models/booking.hpp"
#include "router/query.hpp"
#include "store/store.hpp"

namespace controllers {
namespace {

constexpr FailureTexts kBookingLookup{.notFound = "Booking not found"};

// Without a page, the whole history, read a page at a time: a booking's
// history is as long as its records, which no one bounds.
boost::asio::awaitable<failure::Expected<std::vector<events::Event>>> WholeHistory(
    store::Pool& pool, std::uint64_t bookingId) {
  std::vector<events::Event> history;
  store::Page page{0, listing::kMaxPageLimit};
  for (;;) {
    auto read = co_await events::BookingHistory(pool, bookingId, page);
    if (!read) co_return read.Error();
    const bool last = std::ssize(*read) < page.limit;
    if (!read->empty()) page.after = static_cast<std::int64_t>(read->back().version);
    std::ranges::move(*read, std::back_inserter(history));
    if (last) co_return history;
  }
}

}  // namespace

// Another user's booking is answered as if it did not exist, as
// GET /bookings/:id answers it.
router::Task GetBookingEvents(router::Context& ctx) {
  const router::Query query(ctx.RawQuery());
  auto page = listing::PageOf(query);
  if (!page) co_return Fail(ctx, page.Error());
  store::Pool& db = ctx.Services().DB();
  auto booking = co_await store::FirstByKey<models::Booking>(db, ctx.Param("id"));
  if (!booking) co_return Fail(ctx, booking.Error(), kBookingLookup);
  if (booking->UserID != CallerOf(ctx)) {
    co_return NotFound(ctx, std::string(kBookingLookup.notFound));
  }
  if (!*page) {
    auto history = co_await WholeHistory(db, booking->ID);
    if (!history) co_return Fail(ctx, history.Error());
    co_return ctx.JSON(200, *history);
  }
  store::Page asked = **page;
  asked.limit += 1;  // the one past the page says whether another follows
  auto history = co_await events::BookingHistory(db, booking->ID, asked);
  if (!history) co_return Fail(ctx, history.Error());
  if (std::ssize(*history) > (*page)->limit) {
    history->pop_back();
    ctx.SetHeader("Link", listing::NextPageLink(ctx.Path(), ctx.ForwardedPrefix(), query, **page,
                                                history->back().version));
  }
  ctx.JSON(200, *history);
}

}  // namespace controllers
