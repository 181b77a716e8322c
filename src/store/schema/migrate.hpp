#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <source_location>
#include <vector>

#include "failure/expected.hpp"
#include "store/pool.hpp"
#include "store/table.hpp"

namespace store {

// Brings the tables of the given layouts up to date, in order: creates what is
// missing, adds missing columns, converts differing column types, drops NOT
// NULL and defaults, reconciles unique constraints, creates missing indexes
// (CONCURRENTLY on a table that exists, rebuilding one a failed build left
// invalid) and extended statistics, and drops the indexes a layout retires.
// A layout that is a view is made, or made again, from its query.
// Never drops a table or column, nor any other index. Stops at the first failure.
// Instances sharing the database migrate one at a time, under an advisory
// lock held by a connection of the migration's own, and the later ones find
// the schema made.
boost::asio::awaitable<failure::Expected<>> MigrateTables(Pool& pool,
                                                          std::vector<const TableLayout*> tables,
                                                          std::source_location where);

template <models::StoredRecord... Records>
boost::asio::awaitable<failure::Expected<>> Migrate(
    Pool& pool, std::source_location where = std::source_location::current()) {
  return MigrateTables(pool, {&LayoutOf<Records>()...}, where);
}

}  // namespace store
