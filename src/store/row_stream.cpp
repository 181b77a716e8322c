#include "store/row_stream.hpp"

#include <optional>
#include <string>

#include "metrics/record.hpp"
#include "store/failure.hpp"
#include "store/run.hpp"
#include "store/store_log.hpp"

namespace store {
namespace asio = boost::asio;

RowStream::RowStream(Pool& pool, StreamedQuery query, std::source_location where)
    : pool_(pool),
      sql_(std::move(query.sql)),
      firstPageSql_(std::move(query.firstPageSql)),
      params_(std::move(query.params)),
      planPerRun_(query.planPerRun),
      where_(where) {
  values_.reserve(params_.size());
  for (const Bound& bound : params_) {
    values_.push_back(bound.value ? bound.value->c_str() : nullptr);
  }
}

RowStream::~RowStream() {
  if (!lease_ || ended_) return;
  // Left before its last row (the client went away): the rest of the result
  // is still on its way, so the connection cannot be lent again.
  (*lease_)->Abandon();
  failure_ = failure::Fault("abandoned before the last row");
  Report();
}

Expected<> RowStream::Status() const {
  if (failure_) return *failure_;
  return {};
}

asio::awaitable<Expected<>> RowStream::Start() {
  const RunMode mode = planPerRun_ ? RunMode::Search : RunMode::Lookup;
  Outcome probe = co_await Run(pool_, firstPageSql_, params_, mode, nullptr, where_);
  if (!probe.done) {  // logged and counted by Run
    failure_ = probe.done.Error();
    ended_ = true;
    co_return probe.done;
  }
  if (PQntuples(probe.result.get()) <= kPageRows) {
    page_ = std::move(probe.result);
    co_return Expected<>();
  }
  co_return co_await StartRowByRow();
}

asio::awaitable<Expected<>> RowStream::StartRowByRow() {
  started_ = std::chrono::steady_clock::now();
  Expected<Lease> acquired = co_await pool_.Acquire(Purpose::Read);
  if (acquired) lease_.emplace(std::move(*acquired));
  if (!lease_) {
    failure_ = acquired.Error();
  } else {
    const Statement statement{sql_, values_};
    const bool sent = co_await (*lease_)->SendRowByRow(statement);
    if (!sent) failure_ = ConnectionError((*lease_)->ErrorText());
  }
  if (failure_) {
    ended_ = true;
    Report();
  }
  co_return Status();
}

Row RowStream::NextOnPage() {
  if (pageRow_ >= PQntuples(page_.get())) {
    ended_ = true;
    return {};
  }
  ++rows_;
  return {page_.get(), pageRow_++};
}

Row RowStream::NextReady() {
  if (page_ != nullptr) return NextOnPage();
  if (ended_ || last_ != nullptr) return {};
  Result ready = (*lease_)->ReadyRow();
  if (ready == nullptr) return {};
  if (PQresultStatus(ready.get()) != PGRES_SINGLE_TUPLE) {
    last_ = std::move(ready);
    return {};
  }
  row_ = std::move(ready);
  ++rows_;
  return {row_.get(), 0};
}

asio::awaitable<Row> RowStream::Next() {
  if (page_ != nullptr) co_return NextOnPage();
  while (!ended_) {
    Result result;
    if (last_ != nullptr) {
      result = std::move(last_);
    } else {
      result = co_await (*lease_)->NextRow();
    }
    if (result != nullptr && PQresultStatus(result.get()) == PGRES_SINGLE_TUPLE) {
      row_ = std::move(result);
      ++rows_;
      co_return Row{row_.get(), 0};
    }
    const bool again = co_await PrepareAgain(result.get());
    if (!again) co_await End(std::move(result));
  }
  co_return Row{};
}

// A prepared statement the schema has outdated (a column was added) fails
// before its first row: it is prepared afresh and sent once more, as
// store::Run does for every other statement.
asio::awaitable<bool> RowStream::PrepareAgain(const PGresult* failed) {
  Connection& connection = **lease_;
  const std::string_view state = failed == nullptr ? std::string_view() : SqlState(failed);
  if (retried_ || rows_ > 0 || !connection.PreparesStatements() || !IsStaleStatementState(state)) {
    co_return false;
  }
  retried_ = true;
  const bool ended = co_await connection.EndRowByRow();
  if (!ended) co_return false;
  const std::optional<std::string> stale =
      connection.ForgetStale(sql_, IsMissingStatementState(state));
  if (stale) co_await connection.Deallocate(*stale);
  const Statement statement{sql_, values_};
  co_return co_await connection.SendRowByRow(statement);
}

// The result that ends the rows says whether they all came.
asio::awaitable<void> RowStream::End(Result last) {
  ended_ = true;
  if (last == nullptr) {
    failure_ = ConnectionError((*lease_)->ErrorText());
  } else if (!ResultOk(last.get())) {
    failure_ = ResultError(last.get());
  }
  if (last != nullptr) co_await (*lease_)->EndRowByRow();
  Report();
}

void RowStream::Refuse(Failure failure) {
  log::ErrorMessage(where_, failure.text);
  failure_ = std::move(failure);
}

void RowStream::Report() {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  const log::Elapsed millis = elapsed;
  if (failure_) {
    log::FailedStatement(where_, failure_->text, millis, rows_, Interpolate(sql_, params_));
  } else if (millis > log::kSlowThreshold) {
    log::SlowStatement(where_, millis, rows_, Interpolate(sql_, params_));
  }
  metrics::CountStatement(
      pool_.Counters(), sql_,
      failure_ ? metrics::StatementOutcome::Error : metrics::StatementOutcome::Ok, elapsed);
}

}  // namespace store
