#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <source_location>
#include <string_view>

#include "failure/expected.hpp"
#include "store/pg/pg_connection.hpp"
#include "store/pg/values.hpp"
#include "store/pool.hpp"

namespace store {

// How Run sends a statement, and what its result means.
enum class RunMode {
  Plain,      // the statement on its own
  Write,      // wrapped in BEGIN ... COMMIT of its own
  Commit,     // the COMMIT of a caller's transaction
  Final,      // the last statement of a caller's transaction, sent with its COMMIT
  ExpectRow,  // a query for which no row means "record not found"
  Lookup,     // a query of a few rows, where none is an answer too
  Search,     // a Lookup planned for its values on every run (sent unnamed)
};
// Without a transaction's connection, ExpectRow, Lookup and Search queries go to the
// loop's reader (ReadPipeline), the rest to a pooled connection. A Write or
// Commit that loses its connection after going out fails with
// Kind::OutcomeUnknown: it may have committed.

struct Outcome {
  Result result;
  failure::Expected<> done;
  std::int64_t rows = 0;
};

// Runs one statement of an operation on `pool`'s loop, and logs it when it
// failed or was slow. With no connection given it queues a read on the pool's
// reader, or borrows one of the pool's connections; inside a transaction the
// transaction's connection is passed instead. A lookup (ExpectRow, Lookup, Search)
// whose key the database cannot compare fails with Kind::BadKey.
// `keyed`, for a lookup by key, lets the reader answer it together with the
// lookups of its batch on the same table.
boost::asio::awaitable<Outcome> Run(Pool& pool, std::string_view sql, const BoundList& params,
                                    RunMode mode, Connection* connection,
                                    std::source_location where, const KeyedRead* keyed = nullptr);

// Runs a statement that commits on its own (RunMode::Write) and gives how
// many rows it changed, as a purge's batch does.
boost::asio::awaitable<failure::Expected<std::int64_t>> RunCounted(Pool& pool, std::string_view sql,
                                                                   const BoundList& params,
                                                                   std::source_location where);

// Logs an operation that failed before reaching the database.
void LogRefused(std::string_view sql, const BoundList& params, const failure::Failure& failure,
                const std::source_location& where);

}  // namespace store
