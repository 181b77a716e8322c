#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "store/deadline.hpp"
#include "store/pg_connection.hpp"

// Statements whose rows are read one at a time (libpq's single-row mode), so
// that a result of any length never sits whole in memory: libpq hands each row
// over as a result of its own and reads on from the socket only when asked.
namespace store {
namespace asio = boost::asio;

asio::awaitable<bool> Connection::SendRowByRow(const Statement& statement) {
  pendingNames_.clear();
  rowFailure_.reset();
  bool prepare = false;
  // Single-row mode must be chosen while the statement is the one whose
  // results come next: at once when it went out alone, after its PREPARE's
  // results otherwise.
  if (!Send(statement, &prepare) || (!prepare && PQsetSingleRowMode(conn_) != 1) ||
      PQpipelineSync(conn_) != 1) {
    failed_ = true;
    co_return false;
  }
  const bool flushed = co_await Flush();
  if (!flushed || !prepare) co_return flushed;

  Result prepared = co_await NextResultInTime();
  co_await NextResultInTime();  // the end of the prepare's results
  if (failed_ || prepared == nullptr) co_return false;
  if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
    rowFailure_ = std::move(prepared);  // the statement itself is then skipped
    co_return true;
  }
  prepared_.insert(std::move(pendingNames_.front()));
  if (PQsetSingleRowMode(conn_) != 1) failed_ = true;
  co_return !failed_;
}

asio::awaitable<Result> Connection::NextRow() {
  if (rowFailure_) co_return std::move(rowFailure_);
  co_return co_await NextResultInTime();
}

Result Connection::ReadyRow() {
  if (rowFailure_) return std::move(rowFailure_);
  if (failed_ || PQisBusy(conn_) == 1) return nullptr;
  return Result(PQgetResult(conn_));
}

asio::awaitable<bool> Connection::EndRowByRow() {
  // What is left: the end of the statement's results, and the sync point;
  // after a failed prepare also the skipped statement's result and its end.
  for (int step = 0; step < 4 && !failed_; ++step) {
    Result result = co_await NextResultInTime();
    if (result != nullptr && PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC) {
      lastUsed_ = std::chrono::steady_clock::now();
      co_return true;
    }
  }
  failed_ = true;
  co_return false;
}

// Each wait for the server has its own time limit: a listing may take longer
// than any one statement should while its client reads slowly, but the server
// must still answer every read within the limit.
asio::awaitable<Result> Connection::NextResultInTime() {
  if (failed_ || PQisBusy(conn_) == 0) co_return Result(failed_ ? nullptr : PQgetResult(conn_));
  const Deadline deadline(socket_.get_executor(), limits_.Answer(), [this] {
    timedOut_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
  co_return co_await NextResult();
}

}  // namespace store
