#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "store/error.hpp"
#include "store/pg_connection.hpp"
#include "store/pool.hpp"
#include "store/values.hpp"

namespace store {

// Rows up to which a listing is read whole, as one result.
inline constexpr int kPageRows = 1000;

// One row of a result.
struct Row {
  const PGresult* result = nullptr;
  int index = 0;

  explicit operator bool() const { return result != nullptr; }
};

// A query whose rows are read as a stream: the query, the same limited to
// one row more than kPageRows, and their values.
struct StreamedQuery {
  std::string sql;
  std::string firstPageSql;
  BoundList params;
  bool planPerRun = false;  // the first page planned for its values (see Selection)
};

// The rows of one query. Most fit in a page: `firstPageSql`, the query
// limited to one row more than kPageRows, goes first to the loop's reader,
// and when it comes back short it is the whole answer, read under one
// snapshot like any single statement. Otherwise the query runs again, its
// rows read one at a time on a connection borrowed from the pool, so that a listing holds a single
// row however long it is. Reading then pauses whenever the caller does, and the server waits on the
// socket: a slow client slows the query rather than filling memory. Each statement is logged and
// counted like any other when it ends.
class RowStream {
 public:
  RowStream(Pool& pool, StreamedQuery query, std::source_location where);
  ~RowStream();
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  // Reads the first page, and when it came back full, borrows a connection
  // and sends the whole query.
  boost::asio::awaitable<Expected<>> Start();
  // The next row, valid until the next call; none once the rows have ended,
  // or failed (see Failure).
  boost::asio::awaitable<Row> Next();
  // The next row when it is already here, as most are (libpq reads many at a
  // time), without suspending; none when Next must be awaited instead.
  Row NextReady();
  // A row the caller cannot use (see ReadRow): the listing fails with it,
  // and it goes to the store log.
  void Refuse(Failure failure);
  // Why the rows ended early, if they did.
  const std::optional<Failure>& Failed() const { return failure_; }
  std::int64_t RowsRead() const { return rows_; }

 private:
  boost::asio::awaitable<Expected<>> StartRowByRow();
  Expected<> Status() const;
  Row NextOnPage();
  boost::asio::awaitable<bool> PrepareAgain(const PGresult* failed);
  boost::asio::awaitable<void> End(Result last);
  void Report();

  Pool& pool_;
  std::string sql_;
  std::string firstPageSql_;
  BoundList params_;
  bool planPerRun_;
  std::vector<const char*> values_;  // into params_
  std::source_location where_;
  Result page_;  // the whole answer, when it fitted in a page
  int pageRow_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::optional<Lease> lease_;
  Result row_;
  Result last_;  // the result after the last row, taken early by NextReady
  std::optional<Failure> failure_;
  std::int64_t rows_ = 0;
  bool ended_ = false;
  bool retried_ = false;
};

}  // namespace store
