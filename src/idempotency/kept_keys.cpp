/*
 * Looks up, deletes singly and purges in bulk the rows of the idempotency_keys table, one
 * parameterised statement to each function. They share no state beyond the pool passed in, and
 * report a failed statement through the returned Expected. Both deletes compare strictly, so a key
 * created exactly at the cutoff stays.
 */
#include "idempotency/kept_keys.hpp"

#include "store/pg/store_log.hpp"
#include "store/rows.hpp"
#include "store/run.hpp"

namespace idempotency {
namespace asio = boost::asio;
using store::BindValue;
using store::BoundList;
using store::ColumnPositions;
using store::Outcome;
using store::ReadRow;
using store::Run;
using store::RunMode;
namespace {

using models::IdempotencyKey;

constexpr std::string_view kKept = "SELECT * FROM \"idempotency_keys\" WHERE \"scope\" = $1";

// The age test is part of the delete, so a newer key that took the scope since the caller last
// looked survives.
constexpr std::string_view kForgetExpired =
    "DELETE FROM \"idempotency_keys\" WHERE \"scope\" = $1 AND \"created_at\" < $2";

// PostgreSQL's DELETE takes no ORDER BY or LIMIT, hence the inner SELECT. SKIP LOCKED leaves
// locked rows out instead of waiting, so fewer than $2 may go while expired keys remain.
constexpr std::string_view kPurge =
    "DELETE FROM \"idempotency_keys\" WHERE \"scope\" IN (SELECT \"scope\" FROM "
    "\"idempotency_keys\" WHERE \"created_at\" < $1 ORDER BY \"created_at\" LIMIT $2 "
    "FOR UPDATE SKIP LOCKED)";

}  // namespace

asio::awaitable<failure::Expected<std::optional<IdempotencyKey>>> KeptKey(
    store::Pool& pool, std::string scope, std::source_location where) {
  const BoundList params{BindValue(scope)};
  const Outcome outcome = co_await Run(pool, kKept, params, RunMode::Lookup, nullptr, where);
  if (!outcome.done) co_return outcome.done.Error();
  // An unknown scope is a success holding an empty optional, distinct from a failed query.
  if (outcome.rows == 0) co_return std::optional<IdempotencyKey>();
  const PGresult* result = outcome.result.get();
  IdempotencyKey key;
  const auto positions = ColumnPositions<IdempotencyKey>(result);
  // The query itself succeeded by now, so a row that cannot be read is logged here, under the
  // caller's location.
  if (failure::Expected<> read = ReadRow(result, 0, positions, key); !read) {
    store::log::ErrorMessage(where, read.Error().text);
    co_return read.Error();
  }
  co_return key;
}

asio::awaitable<failure::Expected<>> ForgetExpiredKey(store::Pool& pool, std::string scope,
                                                      wallclock::Timestamp expiredBefore,
                                                      std::source_location where) {
  const BoundList params{BindValue(scope), BindValue(expiredBefore)};
  const Outcome outcome =
      co_await Run(pool, kForgetExpired, params, RunMode::Write, nullptr, where);
  co_return outcome.done;
}

asio::awaitable<failure::Expected<std::int64_t>> PurgeKeys(store::Pool& pool,
                                                           wallclock::Timestamp expiredBefore,
                                                           std::int64_t batch,
                                                           std::source_location where) {
  const BoundList params{BindValue(expiredBefore), BindValue(batch)};
  co_return co_await store::RunCounted(pool, kPurge, params, where);
}

}  // namespace idempotency
