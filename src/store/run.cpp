#include "store/run.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <span>

#include "metrics/record.hpp"
#include "store/not_found.hpp"
#include "store/pg/reader/read_pipeline.hpp"
#include "store/pg/store_log.hpp"
#include "store/sqlstate.hpp"

namespace store {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
// Right after BEGIN when the transaction acts for a caller: the setting the
// event log's triggers read its actor from, for this transaction alone.
constexpr std::string_view kSetActor = "SELECT set_config('flight_booking.actor', $1, true)";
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

// A statement that commits: once it has gone out, only its answer tells
// whether it took effect.
bool Commits(RunMode mode) {
  return mode == RunMode::Write || mode == RunMode::Commit || mode == RunMode::Final;
}

// The batch's first failure, or none. The server's own error comes first: it
// ended the transaction, so nothing committed. Without one, the connection
// went before every answer came: for a commit that was sent, nobody knows
// whether it took effect.
failure::Expected<> FirstFailure(const std::vector<Result>& results, std::size_t expected,
                                 const Connection& connection, bool commitSent) {
  for (const Result& result : results) {
    if (!ResultOk(result.get())) return ResultError(result.get());
  }
  if (results.size() == expected) return {};
  if (commitSent) return UnknownOutcomeError(connection.ErrorText());
  return ConnectionError(connection.ErrorText());
}

asio::awaitable<Outcome> RunOnce(Connection& connection, std::string_view sql,
                                 const std::vector<const char*>& values, RunMode mode) {
  const Statement statement{sql, values, mode == RunMode::Search};
  // A transaction's BEGIN goes out with its first statement.
  const bool begins = mode == RunMode::Write || connection.BeginPending();
  const bool commits = mode == RunMode::Write || mode == RunMode::Final;
  connection.SetBeginPending(false);
  const std::vector<const char*> actor{connection.BeginActor().c_str()};
  const bool setsActor = begins && !connection.BeginActor().empty();
  std::vector<Statement> batch;
  if (begins) batch.push_back({kBegin, {}});
  if (setsActor) batch.push_back({kSetActor, actor});
  batch.push_back(statement);
  if (commits) batch.push_back({kCommit, {}});

  // A connection known broken sends nothing.
  const bool commitSent = Commits(mode) && !connection.Broken();
  std::vector<Result> results = co_await connection.ExecuteBatch(batch);
  Outcome outcome;
  outcome.done = FirstFailure(results, batch.size(), connection, commitSent);
  const std::size_t index = (begins ? 1 : 0) + (setsActor ? 1 : 0);
  if (results.size() > index) {
    outcome.rows = RowCount(results[index].get());
    outcome.result = std::move(results[index]);
  }
  // A failed write leaves its transaction open: the pool rolls it back when
  // the connection returns.
  if (!outcome.done) {
    outcome.rows = 0;
  } else if (mode == RunMode::ExpectRow && outcome.rows == 0) {
    outcome.done = NotFoundError();
  }
  co_return outcome;
}

// Runs the statement; one whose prepared form the server no longer takes (a
// column was added, say) is prepared afresh and run once more, when that
// loses nothing: outside a transaction, or first thing in one. The failed
// transaction is rolled back first and, when it was the caller's, begun again.
asio::awaitable<Outcome> RunOn(Connection& connection, std::string_view sql,
                               const std::vector<const char*>& values, RunMode mode) {
  const bool callersTransaction = connection.InTransaction() || connection.BeginPending();
  // Outside a transaction, or first thing in one.
  const bool retryable = !connection.InTransaction();
  Outcome outcome = co_await RunOnce(connection, sql, values, mode);
  if (outcome.done || !connection.PreparesStatements() ||
      !IsStaleStatementState(outcome.done.Error().sqlState) || connection.Broken()) {
    co_return outcome;
  }
  // Without a retry the old name stays behind until the connection closes.
  const std::optional<std::string> stale =
      connection.ForgetStale(sql, IsMissingStatementState(outcome.done.Error().sqlState));
  if (!retryable) co_return outcome;
  if (connection.InTransaction()) co_await connection.Execute(kRollback, {});
  // Only once no aborted transaction would refuse it.
  if (stale) co_await connection.Deallocate(*stale);
  if (connection.Broken() || connection.InTransaction()) co_return outcome;
  connection.SetBeginPending(callersTransaction);
  co_return co_await RunOnce(connection, sql, values, mode);
}

bool IsLookup(RunMode mode) {
  return mode == RunMode::ExpectRow || mode == RunMode::Lookup || mode == RunMode::Search;
}

bool GoesToReader(RunMode mode, const Connection* connection) {
  return connection == nullptr && IsLookup(mode);
}

Outcome OutcomeOf(PipelinedAnswer& answer, RunMode mode) {
  Outcome outcome;
  if (!answer.result) {
    outcome.done = ConnectionError(std::move(answer.lost));
    return outcome;
  }
  if (!ResultOk(answer.result.get())) {
    outcome.done = ResultError(answer.result.get());
  } else {
    outcome.rows = RowCount(answer.result.get());
    if (mode == RunMode::ExpectRow && outcome.rows == 0) outcome.done = NotFoundError();
  }
  outcome.result = std::move(answer.result);
  return outcome;
}

// Runs a read on the loop's reader. One whose prepared form the schema has
// outdated is prepared afresh and run once more; a read loses nothing by it.
// The time logged is the statement's own, from its send to its result.
asio::awaitable<Outcome> RunOnReader(ReadPipeline& reader, std::string_view sql,
                                     const std::vector<const char*>& values, RunMode mode,
                                     const KeyedRead* keyed, log::Elapsed* roundTrip) {
  const Statement statement{sql, values, mode == RunMode::Search, keyed};
  PipelinedAnswer answer = co_await reader.Execute(statement);
  Outcome outcome = OutcomeOf(answer, mode);
  if (!outcome.done && reader.PreparesStatements() &&
      IsStaleStatementState(outcome.done.Error().sqlState)) {
    reader.Forget(sql, answer.statementName, answer.link,
                  IsMissingStatementState(outcome.done.Error().sqlState));
    answer = co_await reader.Execute(statement);
    outcome = OutcomeOf(answer, mode);
  }
  *roundTrip = answer.roundTrip;
  co_return outcome;
}

void LogOutcome(const Outcome& outcome, std::string_view sql, const BoundList& params,
                const std::source_location& where, log::Elapsed elapsed) {
  if (!outcome.done) {
    log::FailedStatement(where, outcome.done.Error().text, elapsed, outcome.rows,
                         Interpolate(sql, params));
  } else if (elapsed > log::kSlowThreshold) {
    log::SlowStatement(where, elapsed, outcome.rows, Interpolate(sql, params));
  }
}

// What a statement holding a NUL gets instead of being sent: a lookup finds
// nothing, anything else is refused.
failure::Failure NulRefusal(RunMode mode) {
  if (mode == RunMode::ExpectRow) return NotFoundError();
  return failure::Fault(std::string(kNulText));
}

metrics::StatementOutcome StatementOutcomeOf(const Outcome& outcome) {
  if (outcome.done) return metrics::StatementOutcome::Ok;
  return outcome.done.Error().Is(failure::Kind::NotFound) ? metrics::StatementOutcome::NotFound
                                                          : metrics::StatementOutcome::Error;
}

}  // namespace

asio::awaitable<Outcome> Run(Pool& pool, std::string_view sql, const BoundList& params,
                             RunMode mode, Connection* connection, std::source_location where,
                             const KeyedRead* keyed) {
  Outcome outcome;
  if (HoldsNul(params)) {
    outcome.done = NulRefusal(mode);
    LogRefused(sql, params, outcome.done.Error(), where);
    co_return outcome;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::vector<const char*> values = Values(params);
  log::Elapsed ownTime{0};
  if (GoesToReader(mode, connection)) {
    outcome = co_await RunOnReader(pool.Reader(), sql, values, mode, keyed, &ownTime);
  } else if (connection != nullptr) {
    outcome = co_await RunOn(*connection, sql, values, mode);
  } else {
    const Purpose purpose = Commits(mode) ? Purpose::Write : Purpose::Read;
    failure::Expected<Lease> lease = co_await pool.Acquire(purpose);
    if (lease) {
      outcome = co_await RunOn(**lease, sql, values, mode);
    } else {
      outcome.done = lease.Error();
    }
  }
  if (!outcome.done && IsLookup(mode)) outcome.done = AsLookupFailure(outcome.done.Error());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  LogOutcome(outcome, sql, params, where,
             ownTime > log::Elapsed(0) ? ownTime : log::Elapsed(elapsed));
  metrics::CountStatement(pool.Counters(), sql, StatementOutcomeOf(outcome), elapsed);
  co_return outcome;
}

asio::awaitable<failure::Expected<std::int64_t>> RunCounted(Pool& pool, std::string_view sql,
                                                            const BoundList& params,
                                                            std::source_location where) {
  const Outcome outcome = co_await Run(pool, sql, params, RunMode::Write, nullptr, where);
  if (!outcome.done) co_return outcome.done.Error();
  co_return outcome.rows;
}

void LogRefused(std::string_view sql, const BoundList& params, const failure::Failure& failure,
                const std::source_location& where) {
  log::FailedStatement(where, failure.text, log::Elapsed(0), 0, Interpolate(sql, params));
}

}  // namespace store
