#include "store/run.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "config/db.hpp"
#include "metrics/record.hpp"
#include "store/store_log.hpp"

namespace store {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kCommit = "COMMIT";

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

// The batch's first failure, or none.
Error FirstFailure(const std::vector<Result>& results, std::size_t expected,
                   const Connection& connection) {
  for (const Result& result : results) {
    if (!ResultOk(result.get())) {
      StoreError error{ResultErrorText(result.get())};
      if (const char* code = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE)) {
        error.sqlState = code;
      }
      return error;
    }
  }
  if (results.size() < expected) return StoreError{connection.ErrorText()};
  return std::nullopt;
}

asio::awaitable<Outcome> RunOn(Connection& connection, std::string_view sql,
                               const std::vector<const char*>& values, Shape shape) {
  const Statement statement{sql, values};
  const bool wrap = shape == Shape::Write;
  std::vector<Statement> batch;
  if (wrap) batch.push_back({kBegin, {}});
  batch.push_back(statement);
  if (wrap) batch.push_back({kCommit, {}});

  std::vector<Result> results = co_await connection.ExecuteBatch(batch);
  Outcome outcome;
  outcome.error = FirstFailure(results, batch.size(), connection);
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

void LogOutcome(const Outcome& outcome, std::string_view sql, const BoundList& params,
                const std::source_location& where, log::Elapsed elapsed) {
  if (outcome.error) {
    log::FailedStatement(where, outcome.error->text, elapsed, outcome.rows,
                         Interpolate(sql, params));
  } else if (elapsed > log::kSlowThreshold) {
    log::SlowStatement(where, elapsed, outcome.rows, Interpolate(sql, params));
  }
}

metrics::StatementOutcome StatementOutcomeOf(const Outcome& outcome) {
  if (!outcome.error) return metrics::StatementOutcome::Ok;
  return outcome.error->notFound ? metrics::StatementOutcome::NotFound
                                 : metrics::StatementOutcome::Error;
}

}  // namespace

asio::awaitable<Outcome> Run(std::string_view sql, const BoundList& params, Shape shape,
                             Connection* connection, std::source_location where) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<const char*> values = Values(params);
  Outcome outcome;
  if (connection != nullptr) {
    outcome = co_await RunOn(*connection, sql, values, shape);
  } else {
    std::string error;
    std::optional<Lease> lease = co_await config::DB.Local().Acquire(&error);
    if (lease) {
      outcome = co_await RunOn(**lease, sql, values, shape);
    } else {
      outcome.error = StoreError{error};
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  LogOutcome(outcome, sql, params, where, elapsed);
  metrics::CountStatement(sql, StatementOutcomeOf(outcome), elapsed);
  co_return outcome;
}

void LogRefused(std::string_view sql, const BoundList& params, const StoreError& error,
                const std::source_location& where) {
  log::FailedStatement(where, error.text, log::Elapsed(0), 0, Interpolate(sql, params));
}

}  // namespace store
