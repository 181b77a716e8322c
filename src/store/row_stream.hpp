#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>

#include "store/error.hpp"
#include "store/pg_connection.hpp"
#include "store/pool.hpp"

namespace store {

// The rows of one query, read one at a time on a connection borrowed from the
// calling loop's pool, so that a listing holds a single row however long it
// is. Reading pauses whenever the caller does, and the server then waits on
// the socket: a slow client slows the query rather than filling memory.
// The statement is logged and counted like any other when it ends.
class RowStream {
 public:
  RowStream(std::string_view sql, std::source_location where) : sql_(sql), where_(where) {}
  ~RowStream();
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  // Borrows a connection and sends the query.
  boost::asio::awaitable<Error> Start();
  // The next row, as a result holding that row alone and valid until the next
  // call; nullptr once the rows have ended, or failed (see Failure).
  boost::asio::awaitable<const PGresult*> Next();
  // The next row when libpq already holds it, as most are (it reads many at a
  // time), without suspending; nullptr when Next must be awaited instead.
  const PGresult* NextReady();
  const Error& Failure() const { return failure_; }
  std::int64_t RowsRead() const { return rows_; }

 private:
  boost::asio::awaitable<bool> PrepareAgain(const PGresult* failed);
  boost::asio::awaitable<void> End(Result last);
  void Report();

  std::string_view sql_;
  std::source_location where_;
  std::chrono::steady_clock::time_point started_;
  std::optional<Lease> lease_;
  Result row_;
  Result last_;  // the result after the last row, taken early by NextReady
  Error failure_;
  std::int64_t rows_ = 0;
  bool ended_ = false;
  bool retried_ = false;
};

}  // namespace store
