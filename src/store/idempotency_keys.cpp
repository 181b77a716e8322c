/*
 * Stores the answer given to a request under its key, so that a repeat can be answered from the
 * table. Within the caller's transaction, ClaimKey first takes the key with status 0 and an empty
 * body. If it gives true, KeepAnswer later fills in the answer; if false, KeptKey reads the one
 * already there. PurgeKeys runs apart from these, on the pool, and removes expired keys in
 * batches.
 */
#include "store/idempotency_keys.hpp"

#include "store/run.hpp"
#include "store/store_log.hpp"

namespace store {
namespace asio = boost::asio;
namespace {

// $1 scope, $2 created_at, $3 request_hash, $4 the expiry cut-off. A key held
// by an open transaction makes the insert wait for it; once it commits, an
// unexpired key is left as it is and no row comes back.
constexpr std::string_view kClaim =
    "INSERT INTO \"idempotency_keys\" (\"scope\", \"created_at\", \"request_hash\", \"status\", "
    "\"body\") VALUES ($1, $2, $3, 0, '') ON CONFLICT (\"scope\") DO UPDATE SET "
    "\"created_at\" = EXCLUDED.\"created_at\", \"request_hash\" = EXCLUDED.\"request_hash\", "
    "\"status\" = 0, \"body\" = '' WHERE \"idempotency_keys\".\"created_at\" < $4 "
    "RETURNING \"scope\"";

constexpr std::string_view kKept =
    "SELECT \"request_hash\", \"status\", \"body\" FROM \"idempotency_keys\" WHERE \"scope\" = $1";

// Leaves created_at alone, so a key's lifetime counts from its claim and not from its answer.
constexpr std::string_view kKeep =
    "UPDATE \"idempotency_keys\" SET \"status\" = $2, \"body\" = $3 WHERE \"scope\" = $1";

// Takes the oldest keys first and skips rows that another transaction has locked, so a purge
// neither waits for a claim in progress nor deletes its key.
constexpr std::string_view kPurge =
    "DELETE FROM \"idempotency_keys\" WHERE \"scope\" IN (SELECT \"scope\" FROM "
    "\"idempotency_keys\" WHERE \"created_at\" < $1 ORDER BY \"created_at\" LIMIT $2 "
    "FOR UPDATE SKIP LOCKED)";

}  // namespace

// True means the key was new or expired and now belongs to this transaction. The cut-off is
// strict: with expiredBefore at 10:00, a key created at 09:59 is claimed anew, while one created
// at exactly 10:00 is kept and gives false.
asio::awaitable<Expected<bool>> ClaimKey(Transaction& tx, const models::IdempotencyKey& key,
                                         wallclock::Timestamp expiredBefore,
                                         std::source_location where) {
  const BoundList params{BindValue(key.Scope), BindValue(key.CreatedAt), BindValue(key.RequestHash),
                         BindValue(expiredBefore)};
  const Outcome outcome =
      co_await Run(tx.Pool(), kClaim, params, RunMode::Plain, tx.Connection(), where);
  if (!outcome.done) co_return outcome.done.Error();
  co_return outcome.rows > 0;
}

asio::awaitable<Expected<models::IdempotencyKey>> KeptKey(Transaction& tx, std::string scope,
                                                          std::source_location where) {
  const BoundList params{BindValue(scope)};
  const Outcome outcome =
      co_await Run(tx.Pool(), kKept, params, RunMode::ExpectRow, tx.Connection(), where);
  if (!outcome.done) co_return outcome.done.Error();
  const PGresult* row = outcome.result.get();
  models::IdempotencyKey key;
  // Moved only once the query is over, because params was bound from scope; from here on the text
  // is in key.Scope.
  key.Scope = std::move(scope);
  ReadValue(PQgetvalue(row, 0, 0), key.RequestHash);
  ReadValue(PQgetvalue(row, 0, 2), key.Body);
  // The column numbers follow the SELECT list of kKept: 0 is the hash, 1 the status, 2 the body. A
  // status that cannot be read is logged and returned as a fault, so no answer is replayed without
  // one.
  if (!ReadValue(PQgetvalue(row, 0, 1), key.Status)) {
    const std::string text = "idempotency key " + key.Scope + " keeps no status";
    log::ErrorMessage(where, text);
    co_return failure::Fault(text);
  }
  co_return key;
}

asio::awaitable<Expected<>> KeepAnswer(Transaction& tx, const models::IdempotencyKey& key,
                                       std::source_location where) {
  const BoundList params{BindValue(key.Scope), BindValue(key.Status), BindValue(key.Body)};
  const Outcome outcome =
      co_await Run(tx.Pool(), kKeep, params, RunMode::Plain, tx.Connection(), where);
  co_return outcome.done;
}

// Gives the number of rows deleted, which PurgeInBatches compares with the batch: with a batch of
// 500, 500 asks for another and 320 ends the pass.
asio::awaitable<Expected<std::int64_t>> PurgeKeys(Pool& pool, wallclock::Timestamp expiredBefore,
                                                  std::int64_t batch, std::source_location where) {
  const BoundList params{BindValue(expiredBefore), BindValue(batch)};
  const Outcome outcome = co_await Run(pool, kPurge, params, RunMode::Write, nullptr, where);
  if (!outcome.done) co_return outcome.done.Error();
  co_return outcome.rows;
}

}  // namespace store
