#include "controllers/flight.hpp"

#include "binding/bind.hpp"
#include "controllers/answers.hpp"
#include "controllers/listing.hpp"
#include "models/models.hpp"
#include "store/store.hpp"

namespace controllers {
namespace {

constexpr const char* kFlightNotFound = "Flight not found";

}  // namespace

router::Task CreateFlight(router::Context& ctx) {
  models::Flight flight;
  if (auto failure = binding::Bind(ctx.Body(), flight)) co_return BadRequest(ctx, *failure);
  if (auto error = co_await store::Create(flight)) co_return Failed(ctx, *error);
  ctx.JSON(200, flight);
}

// The whole catalogue, written out while it is read: its length is the table's.
router::Task GetAllFlights(router::Context& ctx) {
  store::RowStream rows = store::StreamAll<models::Flight>();
  if (auto error = co_await rows.Start()) co_return Failed(ctx, *error);
  co_await WriteListing<models::Flight>(ctx, rows);
}

router::Task GetFlightByID(router::Context& ctx) {
  models::Flight flight;
  if (auto error = co_await store::FirstByKey(flight, ctx.Param("id"))) {
    co_return LookupFailed(ctx, *error, kFlightNotFound);
  }
  ctx.JSON(200, flight);
}

// The row stays locked from the lookup to the commit, so a booking made in
// between can't be overwritten with a stale seat count.
router::Task UpdateFlight(router::Context& ctx) {
  store::Error error;
  std::optional<store::Transaction> tx = co_await store::Transaction::Begin(&error);
  if (!tx) co_return Failed(ctx, *error);
  models::Flight flight;
  if (auto error = co_await store::FirstByKeyForUpdate(*tx, flight, ctx.Param("id"))) {
    co_return LookupFailed(ctx, *error, kFlightNotFound);
  }
  if (auto failure = binding::Bind(ctx.Body(), flight)) co_return BadRequest(ctx, *failure);
  if (auto error = co_await store::Save(*tx, flight)) co_return Failed(ctx, *error);
  if (auto error = co_await tx->Commit()) co_return Failed(ctx, *error);
  ctx.JSON(200, flight);
}

router::Task DeleteFlight(router::Context& ctx) {
  models::Flight flight;
  if (auto error = co_await store::FirstByKey(flight, ctx.Param("id"))) {
    co_return LookupFailed(ctx, *error, kFlightNotFound);
  }
  if (auto error = co_await store::Delete(flight)) co_return Failed(ctx, *error);
  ctx.JSON(200, router::MessageBody("Flight deleted"));
}

}  // namespace controllers
