#include "store/row_stream.hpp"

#include "metrics/record.hpp"
#include "store/database.hpp"
#include "store/failure.hpp"
#include "store/store_log.hpp"

namespace store {
namespace asio = boost::asio;

RowStream::~RowStream() {
  if (!lease_ || ended_) return;
  // Left before its last row (the client went away): the rest of the result
  // is still on its way, so the connection cannot be lent again.
  (*lease_)->Abandon();
  failure_ = StoreError{"abandoned before the last row"};
  Report();
}

asio::awaitable<Error> RowStream::Start() {
  started_ = std::chrono::steady_clock::now();
  StoreError acquireError;
  std::optional<Lease> acquired = co_await LocalPool().Acquire(Purpose::Read, &acquireError);
  if (acquired) lease_.emplace(std::move(*acquired));
  if (!lease_) {
    failure_ = std::move(acquireError);
  } else {
    const Statement statement{sql_, {}};
    const bool sent = co_await (*lease_)->SendRowByRow(statement);
    if (!sent) failure_ = ConnectionError((*lease_)->ErrorText());
  }
  if (failure_) {
    ended_ = true;
    Report();
  }
  co_return failure_;
}

const PGresult* RowStream::NextReady() {
  if (ended_ || last_ != nullptr) return nullptr;
  Result ready = (*lease_)->ReadyRow();
  if (ready == nullptr) return nullptr;
  if (PQresultStatus(ready.get()) != PGRES_SINGLE_TUPLE) {
    last_ = std::move(ready);
    return nullptr;
  }
  row_ = std::move(ready);
  ++rows_;
  return row_.get();
}

asio::awaitable<const PGresult*> RowStream::Next() {
  if (ended_) co_return nullptr;
  if (last_ != nullptr) {
    row_ = std::move(last_);
  } else {
    row_ = co_await (*lease_)->NextRow();
  }
  if (row_ != nullptr && PQresultStatus(row_.get()) == PGRES_SINGLE_TUPLE) {
    ++rows_;
    co_return row_.get();
  }
  co_await End(std::move(row_));
  co_return nullptr;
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

void RowStream::Report() {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  const log::Elapsed millis = elapsed;
  if (failure_) {
    log::FailedStatement(where_, failure_->text, millis, rows_, sql_);
  } else if (millis > log::kSlowThreshold) {
    log::SlowStatement(where_, millis, rows_, sql_);
  }
  metrics::CountStatement(
      sql_, failure_ ? metrics::StatementOutcome::Error : metrics::StatementOutcome::Ok, elapsed);
}

}  // namespace store
