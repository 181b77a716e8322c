/*
 * Each function binds its values, runs a single SQL statement through Run and turns the Outcome
 * into an Expected, so counts live in the database alone and no call depends on an earlier one in
 * this process. Windows are judged inside the statements, against the server's now(). A window is
 * open while window_start is later than now() minus its length; the purge takes the complement
 * with <=, so a row is either readable or purgeable, provided callers pass the same window
 * throughout.
 */
#include "store/login_failures.hpp"

#include "store/run.hpp"
#include "store/store_log.hpp"

namespace store {
namespace asio = boost::asio;
namespace {

// $2 is the window in seconds throughout.
constexpr std::string_view kRecent =
    "SELECT \"count\", ceil(extract(epoch FROM \"window_start\" + make_interval(secs => $2) - "
    "now()))::bigint AS \"seconds_left\" FROM \"login_failures\" WHERE \"email_hash\" = $1 AND "
    "\"window_start\" > now() - make_interval(secs => $2)";

// The CASEs read the row as it was before this update.
constexpr std::string_view kRecord =
    "INSERT INTO \"login_failures\" AS f (\"email_hash\", \"window_start\", \"count\") "
    "VALUES ($1, now(), 1) ON CONFLICT (\"email_hash\") DO UPDATE SET "
    "\"window_start\" = CASE WHEN f.\"window_start\" > now() - make_interval(secs => $2) "
    "THEN f.\"window_start\" ELSE now() END, "
    "\"count\" = CASE WHEN f.\"window_start\" > now() - make_interval(secs => $2) "
    "THEN f.\"count\" + 1 ELSE 1 END";

constexpr std::string_view kForget = "DELETE FROM \"login_failures\" WHERE \"email_hash\" = $1";

// Here $1 is the window and $2 the batch, the order PurgeLoginFailures binds them in. The
// subselect is there because a PostgreSQL DELETE takes no LIMIT or ORDER BY of its own.
constexpr std::string_view kPurge =
    "DELETE FROM \"login_failures\" WHERE \"email_hash\" IN (SELECT \"email_hash\" FROM "
    "\"login_failures\" WHERE \"window_start\" <= now() - make_interval(secs => $1) "
    "ORDER BY \"window_start\" LIMIT $2 FOR UPDATE SKIP LOCKED)";

Bound WindowValue(std::chrono::seconds window) {
  return BindValue(static_cast<std::int64_t>(window.count()));
}

}  // namespace

asio::awaitable<Expected<std::optional<RecentFailures>>> RecentLoginFailures(
    Pool& pool, std::string emailHash, std::chrono::seconds window, std::source_location where) {
  const BoundList params{BindValue(emailHash), WindowValue(window)};
  const Outcome outcome = co_await Run(pool, kRecent, params, RunMode::Lookup, nullptr, where);
  if (!outcome.done) co_return outcome.done.Error();
  // No row comes back both for an unknown hash and for a window that has closed, since the WHERE
  // clause drops the latter.
  if (outcome.rows == 0) co_return std::optional<RecentFailures>();
  const PGresult* result = outcome.result.get();
  std::int64_t count = 0;
  std::int64_t secondsLeft = 0;
  // Columns are read by position, so 0 and 1 must stay in step with the SELECT list of kRecent.
  if (!ReadValue(PQgetvalue(result, 0, 0), count) ||
      !ReadValue(PQgetvalue(result, 0, 1), secondsLeft)) {
    const std::string text = "login failures under " + emailHash + " keep no count or window";
    log::ErrorMessage(where, text);
    co_return failure::Fault(text);
  }
  // With a window of 900 s begun 100.5 s ago, 799.5 s remain and ceil gives 800. An open window
  // has time left, so the value is at least 1.
  co_return RecentFailures{count, std::chrono::seconds(secondsLeft)};
}

asio::awaitable<Expected<>> RecordLoginFailure(Pool& pool, std::string emailHash,
                                               std::chrono::seconds window,
                                               std::source_location where) {
  const BoundList params{BindValue(emailHash), WindowValue(window)};
  const Outcome outcome = co_await Run(pool, kRecord, params, RunMode::Write, nullptr, where);
  co_return outcome.done;
}

asio::awaitable<Expected<>> ForgetLoginFailures(Pool& pool, std::string emailHash,
                                                std::source_location where) {
  const BoundList params{BindValue(emailHash)};
  const Outcome outcome = co_await Run(pool, kForget, params, RunMode::Write, nullptr, where);
  // The number of rows deleted is not looked at: forgetting a hash that has no failures succeeds
  // too.
  co_return outcome.done;
}

asio::awaitable<Expected<std::int64_t>> PurgeLoginFailures(Pool& pool, std::chrono::seconds window,
                                                           std::int64_t batch,
                                                           std::source_location where) {
  const BoundList params{WindowValue(window), BindValue(batch)};
  const Outcome outcome = co_await Run(pool, kPurge, params, RunMode::Write, nullptr, where);
  if (!outcome.done) co_return outcome.done.Error();
  // Fewer than `batch` need not mean that nothing is left, as locked rows were skipped.
  co_return outcome.rows;
}

}  // namespace store
