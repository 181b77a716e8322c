#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <source_location>
#include <string>

#include "failure/expected.hpp"
#include "store/pg/pg_connection.hpp"
#include "store/pg/values.hpp"
#include "store/pool.hpp"

namespace store {

// Rows a listing reads with each of its statements.
inline constexpr int kPageRows = 1000;

// One row of a result.
struct Row {
  const PGresult* result = nullptr;
  int index = 0;

  explicit operator bool() const { return result != nullptr; }
};

// A query read a page at a time: `pageSql` gives the rows whose keys are above
// its next-to-last parameter, by key, at most as many as its last; `params`
// are the values of its condition, before those two.
struct StreamedQuery {
  std::string pageSql;
  std::string keyColumn;
  BoundList params;
  bool planPerRun = false;  // the first page planned for its values (see Selection)
};

// The rows of one query, in key order, read in pages by key: each page is a
// statement of its own for the kPageRows rows after the last key given out
// (one row more tells whether another page follows), sent to the loop's
// reader like any lookup. Between pages nothing is held on the database's
// side, no connection and no open statement, so a client that reads slowly
// or not at all costs the page in hand and its own connection, never a
// database connection that other requests wait for. A page goes out only when
// the caller has taken every row of the one before, so memory stays at one
// page however long the list.
//
// Each page is read under a snapshot of its own, so the whole is not one
// snapshot: every row that is there for the whole walk comes once, in key
// order; a row added or deleted meanwhile may or may not come.
class RowStream {
 public:
  RowStream(Pool& pool, StreamedQuery query, std::source_location where);

  // Reads the first page.
  boost::asio::awaitable<failure::Expected<>> Start();
  // The next row, valid until the next call; reads the next page when the
  // one in hand is used up. None once the rows have ended, or failed (see
  // Failed).
  boost::asio::awaitable<Row> Next();
  // The next row of the page in hand, without suspending; none when Next
  // must be awaited instead.
  Row NextReady();
  // A row the caller cannot use (see ReadRow): the listing fails with it,
  // and it goes to the store log.
  void Refuse(failure::Failure failure);
  // Why the rows ended early, if they did.
  const std::optional<failure::Failure>& Failed() const { return failure_; }

 private:
  boost::asio::awaitable<failure::Expected<>> ReadPage();
  int RowsOnPage() const;

  Pool& pool_;
  std::string sql_;
  std::string keyColumn_;
  BoundList params_;  // the condition's values, then the last key and the page's size
  bool planPerRun_;
  std::source_location where_;
  Result page_;
  int pageRow_ = 0;
  bool morePages_ = false;
  std::optional<failure::Failure> failure_;
};

}  // namespace store
