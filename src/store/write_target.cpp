#include "store/write_target.hpp"

#include <fmt/format.h>

#include "idempotency/kept_keys.hpp"
#include "store/not_found.hpp"

namespace store {
namespace {

// Every record's answer begins with its ID, which a record still unwritten
// holds as 0.
constexpr std::string_view kAnswerHead = "{\"ID\":";
constexpr std::string_view kUnwrittenId = "0";

// The parameters the keeping statement adds, or a Fault when the answer does
// not begin with the record's ID.
failure::Expected<BoundList> KeyParams(const KeyToKeep& keep) {
  const std::string answer = keep.answer();
  const std::string head = std::string(kAnswerHead) + std::string(kUnwrittenId);
  if (!answer.starts_with(head)) {
    return failure::Fault("an answer that does not begin with the record's ID cannot be kept");
  }
  return BoundList{BindValue(keep.key.Scope), BindValue(std::string(kAnswerHead)),
                   BindValue(answer.substr(head.size()))};
}

failure::Expected<std::uint64_t> InsertedKey(const Outcome& outcome) {
  if (!outcome.done) return outcome.done.Error();
  if (outcome.rows == 0) return NotFoundError();
  std::uint64_t key = 0;
  ReadValue(PQgetvalue(outcome.result.get(), 0, 0), key);
  return key;
}

}  // namespace

// The keeping statement commits whether or not it wrote a record: without
// one it deletes the claimed key, so that nothing is kept and a retry runs
// again. The delete and the update never meet on the row: one of them finds
// a record, the other none.
InsertStatement::InsertStatement(std::string_view with, std::string_view insert, std::size_t params)
    : alone(with.empty() ? std::string(insert) : fmt::format("WITH {} {}", with, insert)),
      keeping(fmt::format(
          "WITH {0}{1}record AS ({2}), unclaimed AS (DELETE FROM \"idempotency_keys\" WHERE "
          "\"scope\" = ${3}::text AND NOT EXISTS (SELECT FROM record)) "
          "UPDATE \"idempotency_keys\" SET \"status\" = 200, "
          "\"body\" = ${4}::text || record.\"id\" || ${5}::text FROM record WHERE "
          "\"idempotency_keys\".\"scope\" = ${3}::text RETURNING record.\"id\"",
          with, with.empty() ? "" : ", ", insert, params + 1, params + 2, params + 3)) {}

boost::asio::awaitable<failure::Expected<std::uint64_t>> RunInsert(WriteTarget target,
                                                                   const InsertStatement& statement,
                                                                   BoundList params,
                                                                   std::source_location where) {
  KeyToKeep* keep = target.Keeping();
  if (keep == nullptr) {
    const Outcome outcome = co_await Run(target.Pool(), statement.alone, params, target.Mode(),
                                         target.Connection(), where);
    co_return InsertedKey(outcome);
  }
  failure::Expected<BoundList> keyParams = KeyParams(*keep);
  if (!keyParams) co_return keyParams.Error();
  for (Bound& bound : *keyParams) params.push_back(std::move(bound));
  // In a statement of its own, so that a wait for another request holding
  // the key happens there and nowhere else.
  if (failure::Expected<> claimed =
          co_await ClaimKey(target.Pool(), *target.Connection(), *keep, where);
      !claimed) {
    co_return claimed.Error();
  }
  const Outcome outcome = co_await Run(target.Pool(), statement.keeping, params, target.Mode(),
                                       target.Connection(), where);
  keep->kept = outcome.done && outcome.rows > 0;
  co_return InsertedKey(outcome);
}

}  // namespace store
