/*
 * Keeps a queue of webhook deliveries in PostgreSQL. ClaimDue leases due rows and returns them
 * with their events; the caller then settles each one with Acknowledge or Reschedule, and a row
 * left unsettled comes due again when its lease ends. Due times, leases and ages are all reckoned
 * by the database clock, so instances need not agree on the time. The remaining functions keep the
 * endpoint list in step, delete finished rows and report what is still waiting.
 */
#include "webhooks/deliveries.hpp"

#include <fmt/format.h>

#include "events/event_rows.hpp"
#include "store/run.hpp"

namespace webhooks {
namespace asio = boost::asio;
namespace {

using store::BindValue;
using store::BoundList;
using store::Outcome;
using store::RunMode;

// $1 the endpoint, $2 how many, $3 the lease in milliseconds. The lease is
// the wait before the delivery comes due again.
std::string ClaimStatement() {
  // SKIP LOCKED makes concurrent claimers pass over each other's rows instead of waiting for them.
  // Moving next_attempt_at forward in the same statement keeps a claimed row from being due once
  // the locks are gone. The attempt is counted at the claim, so one whose sender dies is counted
  // too, and the number returned tells this claim from later ones.
  return fmt::format(
      "WITH claimed AS (UPDATE \"webhook_deliveries\" d SET "
      "\"next_attempt_at\" = clock_timestamp() + $3 * interval '1 millisecond', "
      "\"attempts\" = d.\"attempts\" + 1 "
      "WHERE d.\"id\" IN (SELECT \"id\" FROM \"webhook_deliveries\" WHERE \"endpoint\" = $1 "
      "AND \"state\" = 'pending' AND \"next_attempt_at\" <= clock_timestamp() "
      "ORDER BY \"next_attempt_at\" LIMIT $2 FOR UPDATE SKIP LOCKED) "
      "RETURNING d.\"id\", d.\"event_id\", d.\"attempts\") "
      "SELECT c.\"id\" AS \"delivery_id\", c.\"attempts\" AS \"delivery_attempt\", {} "
      "FROM claimed c JOIN \"booking_events\" e ON e.\"id\" = c.\"event_id\" {}",
      events::EventColumns(), events::EventJoins());
}

// The attempt number is not compared, so an answer that arrives after the lease ran out and the
// row was claimed again still counts. A row already finished is left as it is.
constexpr std::string_view kAcknowledge =
    "UPDATE \"webhook_deliveries\" SET \"state\" = 'acknowledged', "
    "\"finished_at\" = clock_timestamp(), \"last_error\" = NULL "
    "WHERE \"id\" = $1 AND \"state\" = 'pending'";

// $1 the delivery, $2 its attempt, $3 the error, $4 the wait in
// milliseconds, $5 how long after the event retries go on, in seconds.
constexpr std::string_view kReschedule =
    "UPDATE \"webhook_deliveries\" SET \"last_error\" = $3, "
    "\"next_attempt_at\" = clock_timestamp() + $4 * interval '1 millisecond', "
    "\"state\" = CASE WHEN \"created_at\" + $5 * interval '1 second' > "
    "clock_timestamp() + $4 * interval '1 millisecond' THEN 'pending' ELSE 'failed' END, "
    "\"finished_at\" = CASE WHEN \"created_at\" + $5 * interval '1 second' > "
    "clock_timestamp() + $4 * interval '1 millisecond' THEN NULL ELSE clock_timestamp() END "
    "WHERE \"id\" = $1 AND \"attempts\" = $2 AND \"state\" = 'pending' RETURNING \"state\"";

// An empty array matches nothing, so it deletes every endpoint.
constexpr std::string_view kForgetEndpoints =
    "DELETE FROM \"webhook_endpoints\" WHERE NOT (\"endpoint\" = ANY ($1::text[]))";
// A row that conflicts with an existing one is skipped, which leaves the earlier registered_at in
// place.
constexpr std::string_view kAddEndpoints =
    "INSERT INTO \"webhook_endpoints\" (\"endpoint\", \"registered_at\") "
    "SELECT unnest($1::text[]), clock_timestamp() ON CONFLICT DO NOTHING";

// PostgreSQL's DELETE takes no LIMIT, so the subselect bounds the batch. Pending rows stay however
// old they are.
constexpr std::string_view kPurge =
    "DELETE FROM \"webhook_deliveries\" WHERE \"id\" IN (SELECT \"id\" FROM "
    "\"webhook_deliveries\" WHERE \"state\" <> 'pending' AND "
    "\"finished_at\" < clock_timestamp() - $1 * interval '1 hour' LIMIT $2)";

// max over an empty table is NULL; coalesce turns that into 0.
constexpr std::string_view kNewestEvent = "SELECT coalesce(max(\"id\"), 0) FROM \"booking_events\"";
// An endpoint with nothing pending gives no row at all, not a row with age 0.
constexpr std::string_view kOldestPending =
    "SELECT \"endpoint\", extract(epoch FROM clock_timestamp() - min(\"created_at\"))::float8 "
    "FROM \"webhook_deliveries\" WHERE \"state\" = 'pending' AND \"endpoint\" = ANY ($1::text[]) "
    "GROUP BY \"endpoint\"";

// A text[] literal of digests (hex: nothing to quote).
std::string TextArray(const std::vector<std::string>& items) {
  // Two digests a and b give {a,b}, and no digests give {}. The outer brace pairs are literal
  // braces, the inner one the placeholder.
  return fmt::format("{{{}}}", fmt::join(items, ","));
}

// Events and deliveries are paired by row index, so this relies on ReadEvents returning one event
// per row in row order.
failure::Expected<std::vector<Delivery>> ReadDeliveries(const PGresult* result) {
  failure::Expected<std::vector<events::Event>> read = events::ReadEvents(result);
  if (!read) return read.Error();
  std::vector<Delivery> deliveries;
  // Looked up by alias, so the place of these columns beside the event's own does not matter.
  const int idColumn = PQfnumber(result, "delivery_id");
  const int attemptColumn = PQfnumber(result, "delivery_attempt");
  for (int row = 0; row < PQntuples(result); ++row) {
    Delivery& delivery = deliveries.emplace_back();
    store::ReadValue(store::ColumnText(PQgetvalue(result, row, idColumn)), delivery.id);
    store::ReadValue(store::ColumnText(PQgetvalue(result, row, attemptColumn)), delivery.attempt);
    delivery.event = std::move((*read)[static_cast<std::size_t>(row)]);
  }
  return deliveries;
}

}  // namespace

// The lease should outlast an attempt; otherwise the row comes due and can be claimed again while
// the first request is still under way. The coroutine starts only when awaited and holds its
// arguments by reference, so pool and endpoint must live until it finishes.
asio::awaitable<failure::Expected<std::vector<Delivery>>> ClaimDue(
    store::Pool& pool, const std::string& endpoint, std::size_t most,
    std::chrono::milliseconds lease) {
  // Built on the first call and then reused; initialising a local static is thread-safe.
  static const std::string claim = ClaimStatement();
  const BoundList params{BindValue(endpoint), BindValue(static_cast<std::int64_t>(most)),
                         BindValue(static_cast<std::int64_t>(lease.count()))};
  const Outcome outcome = co_await store::Run(pool, claim, params, RunMode::Write, nullptr,
                                              std::source_location::current());
  if (!outcome.done) co_return outcome.done.Error();
  co_return ReadDeliveries(outcome.result.get());
}

// Also succeeds when the row was no longer pending, since the number of rows changed is not looked
// at.
asio::awaitable<failure::Expected<>> Acknowledge(store::Pool& pool, const Delivery& delivery) {
  const BoundList params{BindValue(delivery.id)};
  const Outcome outcome = co_await store::Run(pool, kAcknowledge, params, RunMode::Write, nullptr,
                                              std::source_location::current());
  co_return outcome.done;
}

// Gives true when the delivery has been given up. The test is on the time of the next attempt, not
// on now: with retryFor 3600 s and a failure 3500 s after created_at, a wait of 60 s lands at 3560
// and stays pending, while a wait of 120 s would land at 3620, so the row fails at once.
asio::awaitable<failure::Expected<bool>> Reschedule(store::Pool& pool, const Delivery& delivery,
                                                    const std::string& error,
                                                    std::chrono::milliseconds wait,
                                                    std::chrono::seconds retryFor) {
  const BoundList params{BindValue(delivery.id), BindValue(delivery.attempt), BindValue(error),
                         BindValue(static_cast<std::int64_t>(wait.count())),
                         BindValue(static_cast<std::int64_t>(retryFor.count()))};
  const Outcome outcome = co_await store::Run(pool, kReschedule, params, RunMode::Write, nullptr,
                                              std::source_location::current());
  if (!outcome.done) co_return outcome.done.Error();
  // No row comes back when the delivery was claimed again or finished in the meantime; the late
  // result then changes nothing and the answer is false.
  co_return outcome.rows > 0 &&
      std::string_view(PQgetvalue(outcome.result.get(), 0, 0)) == "failed";
}

asio::awaitable<failure::Expected<>> RegisterEndpoints(store::Pool& pool,
                                                       const std::vector<std::string>& digests) {
  const BoundList params{BindValue(TextArray(digests))};
  // Both statements take the same array as $1, and the first error ends the loop.
  for (const std::string_view statement : {kForgetEndpoints, kAddEndpoints}) {
    const Outcome outcome = co_await store::Run(pool, statement, params, RunMode::Write, nullptr,
                                                std::source_location::current());
    if (!outcome.done) co_return outcome.done;
  }
  co_return failure::Expected<>();
}

asio::awaitable<failure::Expected<std::int64_t>> PurgeFinished(store::Pool& pool,
                                                               std::chrono::hours age,
                                                               std::int64_t batch) {
  const BoundList params{BindValue(static_cast<std::int64_t>(age.count())), BindValue(batch)};
  co_return co_await store::RunCounted(pool, kPurge, params, std::source_location::current());
}

asio::awaitable<failure::Expected<Backlog>> ReadBacklog(store::Pool& pool,
                                                        const std::vector<std::string>& digests) {
  Backlog backlog;
  const Outcome newest = co_await store::Run(pool, kNewestEvent, {}, RunMode::Lookup, nullptr,
                                             std::source_location::current());
  if (!newest.done) co_return newest.done.Error();
  store::ReadValue(store::ColumnText(PQgetvalue(newest.result.get(), 0, 0)), backlog.newestEvent);
  // Without endpoints the second query is skipped, but the newest event is still reported.
  if (digests.empty()) co_return backlog;
  const BoundList params{BindValue(TextArray(digests))};
  const Outcome pending = co_await store::Run(pool, kOldestPending, params, RunMode::Lookup,
                                              nullptr, std::source_location::current());
  if (!pending.done) co_return pending.done.Error();
  const PGresult* result = pending.result.get();
  for (int row = 0; row < PQntuples(result); ++row) {
    double age = 0;
    store::ReadValue(store::ColumnText(PQgetvalue(result, row, 1)), age);
    // Only endpoints with something pending get an entry, in no set order, so callers must match
    // by digest and read a missing one as nothing waiting.
    backlog.oldestPending.emplace_back(PQgetvalue(result, row, 0), age);
  }
  co_return backlog;
}

}  // namespace webhooks
