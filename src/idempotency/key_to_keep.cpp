#include "idempotency/key_to_keep.hpp"

#include <fmt/format.h>

#include "store/run.hpp"
#include "store/sqlstate.hpp"

namespace idempotency {
namespace asio = boost::asio;
namespace {

// The status and body are filled in by the write that keeps the key.
constexpr std::string_view kClaim =
    "INSERT INTO \"idempotency_keys\" (\"scope\", \"created_at\", \"request_hash\", "
    "\"status\", \"body\") VALUES ($1, $2, $3, 0, '')";

// Every record's answer begins with its ID, which a record still unwritten
// holds as 0.
constexpr std::string_view kAnswerHead = "{\"ID\":";
constexpr std::string_view kUnwrittenId = "0";

// What a failed claim means: a lock time-out, that another request holds
// the key; a unique violation, that one kept it first.
std::optional<KeyClaim> ClaimOf(const failure::Failure& failed) {
  if (store::IsLockTimeoutState(failed.sqlState)) return KeyClaim::HeldElsewhere;
  if (failed.Is(failure::Kind::Conflict)) return KeyClaim::KeptFirst;
  return std::nullopt;
}

// The keeping statement commits whether or not it wrote a record: without
// one it deletes the claimed key, so that nothing is kept and a retry runs
// again. The delete and the update never meet on the row: one of them finds
// a record, the other none.
std::string KeepingStatement(const store::InsertStatement& insert) {
  const std::string_view with = insert.with;
  return fmt::format(
      "WITH {0}{1}record AS ({2}), unclaimed AS (DELETE FROM \"idempotency_keys\" WHERE "
      "\"scope\" = ${3}::text AND NOT EXISTS (SELECT FROM record)) "
      "UPDATE \"idempotency_keys\" SET \"status\" = 200, "
      "\"body\" = ${4}::text || record.\"id\" || ${5}::text FROM record WHERE "
      "\"idempotency_keys\".\"scope\" = ${3}::text RETURNING record.\"id\"",
      with, with.empty() ? "" : ", ", insert.insert, insert.params + 1, insert.params + 2,
      insert.params + 3);
}

}  // namespace

asio::awaitable<failure::Expected<>> KeyToKeep::Claim(store::Pool& pool, store::Connection& tx,
                                                      std::source_location where) {
  const store::BoundList params{store::BindValue(key_.Scope), store::BindValue(key_.CreatedAt),
                                store::BindValue(key_.RequestHash)};
  const store::Outcome outcome =
      co_await store::Run(pool, kClaim, params, store::RunMode::Plain, &tx, where);
  claim_ = outcome.done ? KeyClaim::Claimed : ClaimOf(outcome.done.Error());
  co_return outcome.done;
}

failure::Expected<store::InsertRider::Ridden> KeyToKeep::Ride(const store::InsertStatement& insert,
                                                              store::BoundList params) {
  const std::string text = answer();
  const std::string head = std::string(kAnswerHead) + std::string(kUnwrittenId);
  if (!text.starts_with(head)) {
    return failure::Fault("an answer that does not begin with the record's ID cannot be kept");
  }
  params.push_back(store::BindValue(key_.Scope));
  params.push_back(store::BindValue(std::string(kAnswerHead)));
  params.push_back(store::BindValue(text.substr(head.size())));
  return Ridden{KeepingStatement(insert), std::move(params)};
}

}  // namespace idempotency
