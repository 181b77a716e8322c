/*
 * Keeps one row per e-mail hash, holding a window's start and its count, and changes it by single
 * statements timed by the database's now(). Taking a slot returns the window's start as text, and
 * giving it back must present that same text, which ties the decrement to the window that was
 * counted. Forgetting and purging delete rows, after which the next login under that hash inserts
 * a new one with a count of one.
 */
#include "limits/login_failures.hpp"

#include "store/pg/store_log.hpp"
#include "store/run.hpp"

namespace limits {
namespace asio = boost::asio;
using store::BindValue;
using store::Bound;
using store::BoundList;
using store::Outcome;
using store::ReadValue;
using store::Run;
using store::RunMode;
namespace {

// $2 is the window in seconds throughout.

// $3 is the limit. A refused upsert leaves the row as it was, locked; the
// second SELECT reads it as the statement's snapshot saw it, which misses a
// row another login inserted since: that window began a moment ago, so all
// of it is left. The CASEs read the row as it was before this update.
constexpr std::string_view kTake =
    "WITH taken AS (INSERT INTO \"login_failures\" AS f (\"email_hash\", \"window_start\", "
    "\"count\") VALUES ($1, now(), 1) ON CONFLICT (\"email_hash\") DO UPDATE SET "
    "\"window_start\" = CASE WHEN f.\"window_start\" > now() - make_interval(secs => $2) "
    "THEN f.\"window_start\" ELSE now() END, "
    "\"count\" = CASE WHEN f.\"window_start\" > now() - make_interval(secs => $2) "
    "THEN f.\"count\" + 1 ELSE 1 END "
    "WHERE f.\"window_start\" <= now() - make_interval(secs => $2) OR f.\"count\" < $3 "
    "RETURNING \"window_start\") "
    "SELECT \"window_start\"::text AS \"window\", NULL::bigint AS \"seconds_left\" FROM taken "
    "UNION ALL SELECT NULL, coalesce((SELECT ceil(extract(epoch FROM f.\"window_start\" + "
    "make_interval(secs => $2) - now()))::bigint FROM \"login_failures\" AS f WHERE "
    "f.\"email_hash\" = $1), $2::bigint) WHERE NOT EXISTS (SELECT FROM taken)";

// $2 the start of the window the slot was taken in.
constexpr std::string_view kGiveBack =
    "UPDATE \"login_failures\" SET \"count\" = \"count\" - 1 WHERE \"email_hash\" = $1 AND "
    "\"window_start\" = $2 AND \"count\" > 0";

// Goes by the hash alone, so slots that other logins hold in the window go too; when one of those
// is given back later, its window start matches no row and nothing changes.
constexpr std::string_view kForget = "DELETE FROM \"login_failures\" WHERE \"email_hash\" = $1";

// Here $1 is the window in seconds and $2 the batch. The <= is the exact opposite of the > by
// which kTake keeps a window open: with 900 seconds, a window begun at 12:00:00 counts as closed
// from 12:15:00 on, in both.
constexpr std::string_view kPurge =
    "DELETE FROM \"login_failures\" WHERE \"email_hash\" IN (SELECT \"email_hash\" FROM "
    "\"login_failures\" WHERE \"window_start\" <= now() - make_interval(secs => $1) "
    "ORDER BY \"window_start\" LIMIT $2 FOR UPDATE SKIP LOCKED)";

Bound WindowValue(std::chrono::seconds window) {
  return BindValue(static_cast<std::int64_t>(window.count()));
}

}  // namespace

// With a limit of 3, the first login inserts a count of 1 and the next two raise it to 2 and 3. A
// fourth fails "count" < 3, so `taken` is empty and the other SELECT answers: 300 seconds if a
// window of 900 began 600 seconds ago.
asio::awaitable<failure::Expected<LoginSlot>> TakeLoginSlot(store::Pool& pool,
                                                            std::string emailHash,
                                                            std::chrono::seconds window,
                                                            std::int64_t limit,
                                                            std::source_location where) {
  const BoundList params{BindValue(emailHash), WindowValue(window), BindValue(limit)};
  const Outcome outcome = co_await Run(pool, kTake, params, RunMode::Write, nullptr, where);
  if (!outcome.done) co_return outcome.done.Error();
  const PGresult* result = outcome.result.get();
  LoginSlot slot;
  std::int64_t secondsLeft = 0;
  // The two SELECTs exclude each other, so a good answer is exactly one row; the row count is
  // tested first because the PQ calls read row 0. A window that is not null means the slot was
  // taken, and secondsLeft then stays 0.
  const bool read =
      outcome.rows == 1 &&
      (PQgetisnull(result, 0, 0) == 0 ? ReadValue(PQgetvalue(result, 0, 0), slot.window.emplace())
                                      : ReadValue(PQgetvalue(result, 0, 1), secondsLeft));
  // An answer that cannot be read is a failure, never a refusal or a free slot. The text names the
  // hash, not the address.
  if (!read) {
    const std::string text = "login failures under " + emailHash + " keep no count or window";
    store::log::ErrorMessage(where, text);
    co_return failure::Fault(text);
  }
  slot.untilWindowEnds = std::chrono::seconds(secondsLeft);
  co_return slot;
}

// The strings are taken by value so that they live in the coroutine's frame while the statement
// runs. Success means only that it ran: a window already gone updates no row and is no error.
asio::awaitable<failure::Expected<>> GiveBackLoginSlot(store::Pool& pool, std::string emailHash,
                                                       std::string window,
                                                       std::source_location where) {
  const BoundList params{BindValue(emailHash), BindValue(window)};
  const Outcome outcome = co_await Run(pool, kGiveBack, params, RunMode::Write, nullptr, where);
  co_return outcome.done;
}

asio::awaitable<failure::Expected<>> ForgetLoginFailures(store::Pool& pool, std::string emailHash,
                                                         std::source_location where) {
  const BoundList params{BindValue(emailHash)};
  const Outcome outcome = co_await Run(pool, kForget, params, RunMode::Write, nullptr, where);
  co_return outcome.done;
}

// Fewer than `batch` rows can go even while closed ones remain, since locked rows are passed over;
// a later call can still delete those.
asio::awaitable<failure::Expected<std::int64_t>> PurgeLoginFailures(store::Pool& pool,
                                                                    std::chrono::seconds window,
                                                                    std::int64_t batch,
                                                                    std::source_location where) {
  const BoundList params{WindowValue(window), BindValue(batch)};
  co_return co_await store::RunCounted(pool, kPurge, params, where);
}

}  // namespace limits
