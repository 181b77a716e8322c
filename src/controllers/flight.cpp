/*
 * Serves the flight routes, passing failures to Fail and returning at once. Creation runs through
 * OncePerKey, which hands MakeFlight the write target to store through. Reads go by way of the
 * catalogue, while an update keeps one transaction from its locking read to its commit.
 */
#include "controllers/flight.hpp"

#include "binding/bind.hpp"
#include "controllers/answers.hpp"
#include "controllers/cancel_on_hang_up.hpp"
#include "controllers/idempotent.hpp"
#include "controllers/listing.hpp"
#include "listing/filters.hpp"
#include "models/models.hpp"
#include "store/store.hpp"

namespace controllers {
namespace {

constexpr FailureTexts kFlightLookup{.notFound = "Flight not found"};

router::Task MakeFlight(router::Context& ctx, store::WriteTarget db) {
  models::Flight flight;
  if (auto bound = binding::Bind(ctx.Body(), flight); !bound) co_return Fail(ctx, bound.Error());
  // Comes before the write: under an Idempotency-Key, OncePerKey turns a 200 that kept no key into
  // a fault.
  AnswerToKeep(db, flight);
  if (auto created = co_await store::Create(db, flight); !created) {
    co_return Fail(ctx, created.Error());
  }
  ctx.JSON(200, flight);
}

}  // namespace

router::Task CreateFlight(router::Context& ctx) {
  // Caller 0 gives all users one key scope: key abc is kept as "POST /flights/ 0 abc" whoever
  // sends it.
  return OncePerKey(ctx, "POST /flights/", 0, MakeFlight);
}

// The catalogue, or the flights a search selects, whole or a page at a time.
router::Task GetAllFlights(router::Context& ctx) {
  const router::Query query(ctx.RawQuery());
  // A good result may still hold no page, which asks for the whole list.
  auto page = listing::PageOf(query);
  if (!page) co_return Fail(ctx, page.Error());
  auto search = listing::FlightSearch(query);
  if (!search) co_return Fail(ctx, search.Error());
  co_await List<models::Flight>(ctx, query, CatalogueOf(ctx.Services()), std::move(*search), *page);
}

router::Task GetFlightByID(router::Context& ctx) {
  const std::string_view id = ctx.Param("id");
  const auto lookup = [id](store::Pool& pool) {
    return store::FirstByKey<models::Flight>(pool, id);
  };
  auto flight = co_await store::ReadCatalogue(CatalogueOf(ctx.Services()), lookup);
  if (!flight) co_return Fail(ctx, flight.Error(), kFlightLookup);
  ctx.JSON(200, *flight);
}

// The row stays locked from the lookup to the commit, so a booking made in
// between can't be overwritten with a stale seat count.
router::Task UpdateFlight(router::Context& ctx) {
  auto tx = co_await store::Transaction::Begin(ctx.Services().DB());
  if (!tx) co_return Fail(ctx, tx.Error());
  // Declared after tx, so it is destroyed first: the watch stops before the transaction it refers
  // to goes away.
  const CancelOnHangUp cancelOnHangUp(ctx, *tx);
  auto flight = co_await store::FirstByKeyForUpdate<models::Flight>(*tx, ctx.Param("id"));
  if (!flight) co_return Fail(ctx, flight.Error(), kFlightLookup);
  if (auto bound = binding::Bind(ctx.Body(), *flight); !bound) co_return Fail(ctx, bound.Error());
  if (auto saved = co_await store::Save(*tx, *flight); !saved) co_return Fail(ctx, saved.Error());
  // The 200 waits for the commit, since a saved row is still lost if the commit fails.
  if (auto committed = co_await tx->Commit(); !committed) co_return Fail(ctx, committed.Error());
  ctx.JSON(200, *flight);
}

router::Task DeleteFlight(router::Context& ctx) {
  store::Pool& db = ctx.Services().DB();
  // Looking the flight up first is what lets an unknown id answer 404.
  auto flight = co_await store::FirstByKey<models::Flight>(db, ctx.Param("id"));
  if (!flight) co_return Fail(ctx, flight.Error(), kFlightLookup);
  if (auto deleted = co_await store::Delete(db, *flight); !deleted) {
    co_return Fail(ctx, deleted.Error());
  }
  ctx.JSON(200, router::MessageBody("Flight deleted"));
}

}  // namespace controllers
