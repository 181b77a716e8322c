#include "store/run.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "store/database.hpp"
#include "store/failure.hpp"
#include "store/store_log.hpp"

namespace store {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
constexpr std::string_view kNulText = "text values cannot contain the character U+0000";

std::int64_t RowCount(const PGresult* result) {
  if (result == nullptr) return 0;
  if (PQresultStatus(result) == PGRES_TUPLES_OK) return PQntuples(result);
  const char* affected = PQcmdTuples(const_cast<PGresult*>(result));
  std::int64_t rows = 0;
  std::from_chars(affected, affected + std::strlen(affected), rows);
  return rows;
}

// Pointers into the bound values, which outlive the statement.
std::vector<const char*> Values(const BoundList& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Bound& bound : params) values.push_back(bound.value ? bound.value->c_str() : nullptr);
  return values;
}

// libpq takes values as C strings: a NUL would silently cut the value short.
bool HoldsNul(const BoundList& params) {
  return std::ranges::any_of(params, [](const Bound& bound) {
    return bound.value && bound.value->find('\0') != std::string::npos;
  });
}

struct Failure {
  Error error;
  bool staleStatement = false;
};

// The batch's first failure, or none.
Failure FirstFailure(const std::vector<Result>& results, std::size_t expected,
                     const Connection& connection) {
  for (const Result& result : results) {
    if (!ResultOk(result.get())) {
      return {ResultError(result.get()), IsStaleStatementState(SqlState(result.get()))};
    }
  }
  if (results.size() < expected) return {ConnectionError(connection.ErrorText())};
  return {};
}

asio::awaitable<Outcome> RunOnce(Connection& connection, std::string_view sql,
                                 const std::vector<const char*>& values, Shape shape,
                                 bool* staleStatement) {
  const Statement statement{sql, values};
  const bool wrap = shape == Shape::Write;
  std::vector<Statement> batch;
  if (wrap) batch.push_back({kBegin, {}});
  batch.push_back(statement);
  if (wrap) batch.push_back({kCommit, {}});

  std::vector<Result> results = co_await connection.ExecuteBatch(batch);
  Outcome outcome;
  Failure failure = FirstFailure(results, batch.size(), connection);
  outcome.error = std::move(failure.error);
  *staleStatement = failure.staleStatement;
  const std::size_t index = wrap ? 1 : 0;
  if (results.size() > index) {
    outcome.rows = RowCount(results[index].get());
    outcome.result = std::move(results[index]);
  }
  // A failed write leaves its transaction open: the pool rolls it back when
  // the connection returns.
  if (outcome.error) {
    outcome.rows = 0;
  } else if (shape == Shape::ExpectRow && outcome.rows == 0) {
    outcome.error = NotFoundError();
  }
  co_return outcome;
}

// Clears the way for preparing the statement again: the failed transaction
// (which held nothing else yet) is rolled back and, when it was the caller's,
// begun again; the stale server-side statement is deallocated.
asio::awaitable<void> Reprepare(Connection& connection, std::string_view sql,
                                bool callersTransaction) {
  const std::optional<std::string> stale = connection.Forget(sql);
  const std::string deallocate = stale ? "DEALLOCATE " + *stale : std::string();
  std::vector<Statement> batch;
  if (connection.InTransaction()) batch.push_back({kRollback, {}});
  if (stale) batch.push_back({deallocate, {}, true});
  if (callersTransaction) batch.push_back({kBegin, {}});
  if (!batch.empty()) co_await connection.ExecuteBatch(batch);
}

// Runs the statement; one whose prepared form the schema has outdated (a
// column added, say) is prepared afresh and run once more, when that loses
// nothing: outside a transaction, or first thing in one.
asio::awaitable<Outcome> RunOn(Connection& connection, std::string_view sql,
                               const std::vector<const char*>& values, Shape shape) {
  const bool callersTransaction = connection.InTransaction();
  const bool retryable = !callersTransaction || connection.FreshTransaction();
  connection.SetFreshTransaction(false);
  bool stale = false;
  Outcome outcome = co_await RunOnce(connection, sql, values, shape, &stale);
  if (!stale || !retryable || connection.Broken()) co_return outcome;
  co_await Reprepare(connection, sql, callersTransaction);
  if (connection.Broken() || connection.InTransaction() != callersTransaction) co_return outcome;
  co_return co_await RunOnce(connection, sql, values, shape, &stale);
}

void LogOutcome(const Outcome& outcome, std::string_view sql, const BoundList& params,
                const std::source_location& where, log::Elapsed elapsed) {
  if (outcome.error) {
    log::FailedStatement(where, outcome.error->text, elapsed, outcome.rows,
                         Interpolate(sql, params));
  } else if (elapsed > log::kSlowThreshold) {
    log::SlowStatement(where, elapsed, outcome.rows, Interpolate(sql, params));
  }
}

// What a statement holding a NUL gets instead of being sent: a lookup finds
// nothing, anything else is refused.
Error NulRefusal(Shape shape) {
  if (shape == Shape::ExpectRow) return NotFoundError();
  return StoreError{std::string(kNulText)};
}

}  // namespace

asio::awaitable<Outcome> Run(std::string_view sql, const BoundList& params, Shape shape,
                             Connection* connection, std::source_location where) {
  Outcome outcome;
  if (HoldsNul(params)) {
    outcome.error = NulRefusal(shape);
    LogRefused(sql, params, *outcome.error, where);
    co_return outcome;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::vector<const char*> values = Values(params);
  if (connection != nullptr) {
    outcome = co_await RunOn(*connection, sql, values, shape);
  } else {
    const Purpose purpose = shape == Shape::Write ? Purpose::Write : Purpose::Read;
    StoreError acquireError;
    std::optional<Lease> lease = co_await LocalPool().Acquire(purpose, &acquireError);
    if (lease) {
      outcome = co_await RunOn(**lease, sql, values, shape);
    } else {
      outcome.error = std::move(acquireError);
    }
  }
  LogOutcome(outcome, sql, params, where, std::chrono::steady_clock::now() - started);
  co_return outcome;
}

void LogRefused(std::string_view sql, const BoundList& params, const StoreError& error,
                const std::source_location& where) {
  log::FailedStatement(where, error.text, log::Elapsed(0), 0, Interpolate(sql, params));
}

}  // namespace store
