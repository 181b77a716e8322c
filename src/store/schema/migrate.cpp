#include "store/schema/migrate.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "store/database.hpp"
#include "store/run.hpp"
#include "store/schema/event_log.hpp"
#include "store/schema/schema_functions.hpp"

namespace store {
namespace asio = boost::asio;
namespace {

using sql::Quote;

constexpr std::string_view kTableExists =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() "
    "AND table_name = $1 AND table_type = $2";

// Each column's internal type name, whether it accepts NULL, whether it has a
// default and whether a one-column unique index covers it.
constexpr std::string_view kColumns =
    "SELECT a.attname, t.typname, NOT a.attnotnull, a.atthasdef, "
    "EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = a.attrelid AND i.indisunique "
    "AND i.indnatts = 1 AND i.indkey[0] = a.attnum) "
    "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
    "WHERE a.attrelid = to_regclass(format('%I.%I', CURRENT_SCHEMA(), $1::text)) "
    "AND a.attnum > 0 AND NOT a.attisdropped";

// One migration at a time among instances sharing the database: a
// connection of its own holds an advisory lock in an open transaction while
// the migration's statements run, each on its own, on another. The lock ends
// with that transaction, so nothing outlives the migration even where a
// pooler hands server sessions around, nor a process that died. Polled
// rather than awaited, so that neither lock_timeout nor statement_timeout
// cuts short a wait for a long migration elsewhere.
constexpr std::string_view kTryLock = "SELECT pg_try_advisory_xact_lock($1::bigint)";
// Run once the lock is held. The extended protocol keeps a statement's portal,
// and with it its snapshot, until the next statement replaces it; a concurrent
// index build waits for every transaction that holds a snapshot older than its
// own, and would wait for the guard's until the lock time-out. This one needs
// no snapshot, and names the holder in pg_stat_activity.
constexpr std::string_view kLetSnapshotGo =
    "SET LOCAL application_name = 'flight_booking migration'";
constexpr std::int64_t kMigrationLock = 0x666c69676874;  // any constant the service alone uses
constexpr std::chrono::milliseconds kLockPoll{200};
constexpr std::chrono::minutes kLockWait{5};

constexpr std::string_view kFunctionExists =
    "SELECT count(*) FROM pg_proc WHERE oid = to_regprocedure(format('%I.%s', CURRENT_SCHEMA(), "
    "$1::text))";

constexpr std::string_view kTriggerExists =
    "SELECT count(*) FROM pg_trigger WHERE tgname = $2 AND NOT tgisinternal "
    "AND tgrelid = to_regclass(format('%I.%I', CURRENT_SCHEMA(), $1::text))";

constexpr std::string_view kRelationExists =
    "SELECT count(*) FROM pg_class WHERE oid = to_regclass(format('%I.%I', CURRENT_SCHEMA(), "
    "$1::text))";

constexpr std::string_view kIndexExists =
    "SELECT count(*) FROM pg_indexes WHERE tablename = $1 AND indexname = $2 "
    "AND schemaname = CURRENT_SCHEMA()";

// Whether the table's index of that name can serve queries: no row when there
// is none, false for one a failed concurrent build or drop left behind.
constexpr std::string_view kIndexValid =
    "SELECT i.indisvalid FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
    "WHERE c.relname = $2 AND c.relnamespace = to_regnamespace(CURRENT_SCHEMA()) "
    "AND i.indrelid = to_regclass(format('%I.%I', CURRENT_SCHEMA(), $1::text))";

constexpr std::string_view kStatisticsExist =
    "SELECT count(*) FROM pg_statistic_ext WHERE stxname = $2 "
    "AND stxnamespace = to_regnamespace(CURRENT_SCHEMA()) "
    "AND stxrelid = to_regclass(format('%I.%I', CURRENT_SCHEMA(), $1::text))";

struct ExistingColumn {
  std::string name;
  std::string type;
  bool nullable = true;
  bool hasDefault = false;
  bool unique = false;
};

std::string IndexName(const TableLayout& layout, const ColumnLayout& column) {
  return fmt::format("idx_{}_{}", layout.table, column.name);
}

std::string UniqueName(const TableLayout& layout, const ColumnLayout& column) {
  return fmt::format("uni_{}_{}", layout.table, column.name);
}

// The existing type counts as declared when the declaration begins with its
// internal name or one of that name's synonyms.
bool SameType(std::string_view existing, std::string_view declared) {
  std::string lowered(declared);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto declares = [&](std::string_view name) { return lowered.starts_with(name); };
  if (declares(existing)) return true;
  if (existing == "int8") return declares("bigint");
  if (existing == "numeric") return declares("decimal");
  if (existing == "int4") return declares("integer");
  if (existing == "float8") return declares("double precision");
  if (existing == "bool") return declares("boolean");
  if (existing == "varchar") return declares("character varying");
  return false;
}

// An index of a new table is built at once; one of a table that holds rows
// is built CONCURRENTLY, so that writes go on meanwhile.
enum class Build { Plain, Concurrently };

std::string_view Keyword(Build build) { return build == Build::Plain ? "" : " CONCURRENTLY"; }

// What to index: a column, or a definition of several columns or expressions.
struct IndexTarget {
  std::string name;
  std::string definition;  // what CREATE INDEX takes after the table's name
};

std::vector<IndexTarget> IndexTargets(const TableLayout& layout) {
  std::vector<IndexTarget> targets;
  for (const ColumnLayout& column : layout.columns) {
    if (column.Has(models::kIndexed)) {
      targets.push_back({IndexName(layout, column), fmt::format("({})", Quote(column.name))});
    }
  }
  for (const models::IndexSpec& index : layout.indexes) {
    targets.push_back({std::string(index.name), std::string(index.definition)});
  }
  return targets;
}

std::string CreateIndexStatement(const TableLayout& layout, const IndexTarget& index, Build build) {
  return fmt::format("CREATE INDEX{} IF NOT EXISTS {} ON {} {}", Keyword(build), Quote(index.name),
                     Quote(layout.table), index.definition);
}

std::string DropIndexStatement(std::string_view name) {
  return fmt::format("DROP INDEX CONCURRENTLY IF EXISTS {}", Quote(name));
}

std::string CreateStatisticsStatement(const TableLayout& layout,
                                      const models::StatisticsSpec& statistics) {
  return fmt::format("CREATE STATISTICS IF NOT EXISTS {} {} FROM {}", Quote(statistics.name),
                     statistics.definition, Quote(layout.table));
}

// The table with its key and unique constraints, then its indexes.
std::vector<std::string> CreateStatements(const TableLayout& layout) {
  std::string definition;
  std::string_view key = "id";
  for (const ColumnLayout& column : layout.columns) {
    definition += fmt::format("{} {},", Quote(column.name), column.sqlType);
    if (column.Has(models::kPrimaryKey)) key = column.name;
  }
  definition += fmt::format("PRIMARY KEY ({})", Quote(key));
  for (const ColumnLayout& column : layout.columns) {
    if (column.Has(models::kUnique)) {
      definition += fmt::format(",CONSTRAINT {} UNIQUE ({})", Quote(UniqueName(layout, column)),
                                Quote(column.name));
    }
  }
  std::vector<std::string> statements{
      fmt::format("CREATE TABLE {} ({})", Quote(layout.table), definition)};
  for (const IndexTarget& index : IndexTargets(layout)) {
    statements.push_back(CreateIndexStatement(layout, index, Build::Plain));
  }
  for (const models::StatisticsSpec& statistics : layout.statistics) {
    statements.push_back(CreateStatisticsStatement(layout, statistics));
  }
  return statements;
}

// What brings an existing table's column to its declaration: added when
// missing; otherwise (the key aside) its type, NOT NULL, default and
// uniqueness made to agree.
std::vector<std::string> ColumnChanges(const TableLayout& layout, const ColumnLayout& column,
                                       const std::vector<ExistingColumn>& existing) {
  const std::string table = Quote(layout.table);
  const std::string name = Quote(column.name);
  const auto found = std::ranges::find(existing, column.name, &ExistingColumn::name);
  if (found == existing.end()) {
    return {fmt::format("ALTER TABLE {} ADD {} {}", table, name, column.sqlType)};
  }
  if (column.Has(models::kPrimaryKey)) return {};

  std::vector<std::string> changes;
  if (!SameType(found->type, column.sqlType)) {
    changes.push_back(fmt::format("ALTER TABLE {} ALTER COLUMN {} TYPE {} USING {}::{}", table,
                                  name, column.sqlType, name, column.sqlType));
  }
  if (!found->nullable) {
    changes.push_back(fmt::format("ALTER TABLE {} ALTER COLUMN {} DROP NOT NULL", table, name));
  }
  if (found->hasDefault) {
    changes.push_back(fmt::format("ALTER TABLE {} ALTER COLUMN {} DROP DEFAULT", table, name));
  }
  const bool declaredUnique = column.Has(models::kUnique);
  if (declaredUnique && !found->unique) {
    changes.push_back(fmt::format("ALTER TABLE {} ADD CONSTRAINT {} UNIQUE ({})", table,
                                  Quote(UniqueName(layout, column)), name));
  }
  if (!declaredUnique && found->unique) {
    // Only the constraint this migration would have made; other unique indexes stay.
    changes.push_back(fmt::format("ALTER TABLE {} DROP CONSTRAINT IF EXISTS {}", table,
                                  Quote(UniqueName(layout, column))));
  }
  return changes;
}

class Migration {
 public:
  Migration(Pool& pool, Connection& connection, std::source_location where)
      : pool_(pool), connection_(connection), where_(where) {}

  asio::awaitable<failure::Expected<>> Table(const TableLayout& layout) {
    if (!layout.view.empty()) co_return co_await View(layout);
    const BoundList tableParams{Text(layout.table), Text("BASE TABLE")};
    Outcome exists = co_await Query(kTableExists, tableParams);
    if (!exists.done) co_return exists.done;
    if (Count(exists) == 0) {
      const std::vector<std::string> statements = CreateStatements(layout);
      co_return co_await ExecAll(statements);
    }

    const BoundList columnParams{Text(layout.table)};
    Outcome columns = co_await Query(kColumns, columnParams);
    if (!columns.done) co_return columns.done;
    const std::vector<ExistingColumn> existing = ReadColumns(columns);
    for (const ColumnLayout& column : layout.columns) {
      const std::vector<std::string> changes = ColumnChanges(layout, column, existing);
      if (failure::Expected<> done = co_await ExecAll(changes); !done) co_return done;
    }
    failure::Expected<bool> indexed = co_await EnsureIndexes(layout);
    if (!indexed) co_return indexed.Error();
    failure::Expected<bool> counted = co_await EnsureStatistics(layout);
    if (!counted) co_return counted.Error();
    if (failure::Expected<> dropped = co_await DropRetiredIndexes(layout); !dropped)
      co_return dropped;
    // New indexes and statistics have nothing to show the planner until the
    // table is analysed, and autovacuum waits for enough rows to change.
    if (!*indexed && !*counted) co_return failure::Expected<>();
    const std::string analyse = fmt::format("ANALYZE {}", Quote(layout.table));
    co_return co_await Exec(analyse);
  }

  // A view is made anew each time: it holds no rows, and CREATE OR REPLACE
  // keeps what was granted on it. Its tables come before it in the list.
  asio::awaitable<failure::Expected<>> View(const TableLayout& layout) {
    const std::string statement =
        fmt::format("CREATE OR REPLACE VIEW {} AS {}", Quote(layout.table), layout.view);
    co_return co_await Exec(statement);
  }

  // The functions that indexes and queries call, made when missing. An
  // index's function is never replaced under it.
  asio::awaitable<failure::Expected<>> Functions() {
    for (const SchemaFunction& function : kSchemaFunctions) {
      const BoundList params{Text(function.signature)};
      Outcome exists = co_await Query(kFunctionExists, params);
      if (!exists.done) co_return exists.done;
      if (Count(exists) > 0) continue;
      const std::string statement(function.definition);
      if (failure::Expected<> done = co_await Exec(statement); !done) co_return done;
    }
    co_return failure::Expected<>();
  }

  // The event log after the tables it watches: its tables and functions,
  // then each trigger that is missing. A trigger is never dropped to be made
  // again, which would let a change of another instance commit without its
  // event meanwhile.
  // Only with the bookings among the tables migrated.
  asio::awaitable<failure::Expected<>> EventLog(const std::vector<const TableLayout*>& tables) {
    const auto migrated = [&tables](std::string_view table) {
      return std::ranges::any_of(
          tables, [table](const TableLayout* layout) { return layout->table == table; });
    };
    if (!migrated("bookings")) co_return failure::Expected<>();
    for (const SchemaRelation& relation : kEventLogRelations) {
      const BoundList params{Text(relation.name)};
      Outcome exists = co_await Query(kRelationExists, params);
      if (!exists.done) co_return exists.done;
      if (Count(exists) > 0) continue;
      if (failure::Expected<> done = co_await Exec(std::string(relation.definition)); !done)
        co_return done;
    }
    const std::string_view hold = migrated("booking_holds") ? kHoldSnapshot : "";
    for (std::string_view function : kEventLogFunctions) {
      std::string statement(function);
      if (const std::size_t at = statement.find("{hold}"); at != std::string::npos) {
        statement.replace(at, 6, hold);
      }
      if (failure::Expected<> done = co_await Exec(statement); !done) co_return done;
    }
    for (const SchemaTrigger& trigger : kEventLogTriggers) {
      if (!migrated(trigger.table)) continue;
      const BoundList params{Text(trigger.table), Text(trigger.name)};
      Outcome exists = co_await Query(kTriggerExists, params);
      if (!exists.done) co_return exists.done;
      if (Count(exists) > 0) continue;
      if (failure::Expected<> done = co_await Exec(std::string(trigger.definition)); !done)
        co_return done;
    }
    co_return failure::Expected<>();
  }

 private:
  static Bound Text(std::string_view text) { return BindValue(std::string(text)); }

  static std::int64_t Count(const Outcome& outcome) {
    std::int64_t count = 0;
    ReadValue(PQgetvalue(outcome.result.get(), 0, 0), count);
    return count;
  }

  static std::vector<ExistingColumn> ReadColumns(const Outcome& outcome) {
    const PGresult* result = outcome.result.get();
    std::vector<ExistingColumn> columns;
    for (int row = 0; row < PQntuples(result); ++row) {
      const auto flag = [&](int column) { return PQgetvalue(result, row, column)[0] == 't'; };
      columns.push_back(
          {PQgetvalue(result, row, 0), PQgetvalue(result, row, 1), flag(2), flag(3), flag(4)});
    }
    return columns;
  }

  asio::awaitable<Outcome> Query(std::string_view sql, const BoundList& params) {
    co_return co_await Run(pool_, sql, params, RunMode::Plain, &connection_, where_);
  }

  asio::awaitable<failure::Expected<>> Exec(const std::string& statement) {
    Outcome outcome = co_await Run(pool_, statement, {}, RunMode::Plain, &connection_, where_);
    co_return outcome.done;
  }

  asio::awaitable<failure::Expected<>> ExecAll(const std::vector<std::string>& statements) {
    for (const std::string& statement : statements) {
      if (failure::Expected<> done = co_await Exec(statement); !done) co_return done;
    }
    co_return failure::Expected<>();
  }

  // Builds the indexes the table lacks; true when it built any.
  asio::awaitable<failure::Expected<bool>> EnsureIndexes(const TableLayout& layout) {
    bool built = false;
    const std::vector<IndexTarget> targets = IndexTargets(layout);
    for (const IndexTarget& index : targets) {
      failure::Expected<bool> made = co_await EnsureIndex(layout, index);
      if (!made) co_return made.Error();
      built = built || *made;
    }
    co_return built;
  }

  // A failed concurrent build leaves its index behind, invalid: queries do not
  // use it and, since it exists by name, it would never be made again. It is
  // dropped and built anew. No other instance builds it meanwhile: they wait
  // for the migration lock.
  asio::awaitable<failure::Expected<bool>> EnsureIndex(const TableLayout& layout,
                                                       const IndexTarget& index) {
    const BoundList params{Text(layout.table), Text(index.name)};
    Outcome state = co_await Query(kIndexValid, params);
    if (!state.done) co_return state.done.Error();
    const bool exists = PQntuples(state.result.get()) > 0;
    if (exists && PQgetvalue(state.result.get(), 0, 0)[0] == 't') co_return false;
    if (exists) {
      const std::string drop = DropIndexStatement(index.name);
      if (failure::Expected<> dropped = co_await Exec(drop); !dropped) co_return dropped.Error();
    }
    const std::string create = CreateIndexStatement(layout, index, Build::Concurrently);
    failure::Expected<> made = co_await Exec(create);
    if (!made) co_return made.Error();
    co_return true;
  }

  // Makes the extended statistics the table lacks; true when it made any.
  asio::awaitable<failure::Expected<bool>> EnsureStatistics(const TableLayout& layout) {
    bool made = false;
    for (const models::StatisticsSpec& statistics : layout.statistics) {
      const BoundList params{Text(layout.table), Text(statistics.name)};
      Outcome exists = co_await Query(kStatisticsExist, params);
      if (!exists.done) co_return exists.done.Error();
      if (Count(exists) > 0) continue;
      const std::string create = CreateStatisticsStatement(layout, statistics);
      failure::Expected<> done = co_await Exec(create);
      if (!done) co_return done.Error();
      made = true;
    }
    co_return made;
  }

  // After the indexes that replace them are built, so that searches keep an
  // index throughout.
  asio::awaitable<failure::Expected<>> DropRetiredIndexes(const TableLayout& layout) {
    for (std::string_view name : layout.retiredIndexes) {
      const BoundList params{Text(layout.table), Text(name)};
      Outcome exists = co_await Query(kIndexExists, params);
      if (!exists.done) co_return exists.done;
      if (Count(exists) == 0) continue;
      const std::string drop = DropIndexStatement(name);
      if (failure::Expected<> done = co_await Exec(drop); !done) co_return done;
    }
    co_return failure::Expected<>();
  }

  Pool& pool_;
  Connection& connection_;
  std::source_location where_;
};

// Takes the migration lock on `guard`, in a transaction left open until the
// migration is done; waits kLockWait at most.
asio::awaitable<failure::Expected<>> LockMigration(Pool& pool, Connection& guard,
                                                   std::source_location where) {
  const BoundList key{BindValue(kMigrationLock)};
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Outcome begun = co_await Run(pool, "BEGIN", {}, RunMode::Plain, &guard, where);
    if (!begun.done) co_return begun.done;
    Outcome taken = co_await Run(pool, kTryLock, key, RunMode::Plain, &guard, where);
    if (!taken.done) co_return taken.done;
    if (PQgetvalue(taken.result.get(), 0, 0)[0] == 't') {
      Outcome named = co_await Run(pool, kLetSnapshotGo, {}, RunMode::Plain, &guard, where);
      co_return named.done;
    }
    Outcome ended = co_await Run(pool, "ROLLBACK", {}, RunMode::Plain, &guard, where);
    if (!ended.done) co_return ended.done;
    if (std::chrono::steady_clock::now() > deadline) {
      co_return failure::Fault("another instance held the migration lock for five minutes");
    }
    timer.expires_after(kLockPoll);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

asio::awaitable<failure::Expected<>> MigrateTables(Pool& pool,
                                                   std::vector<const TableLayout*> tables,
                                                   std::source_location where) {
  // The lock's connection is the migration's own: closing it, as any early
  // return does, lets the lock go.
  failure::Expected<std::unique_ptr<Connection>> guard =
      co_await Connection::Open(co_await asio::this_coro::executor, pool.Settings());
  if (!guard) co_return guard.Error();
  if (failure::Expected<> locked = co_await LockMigration(pool, **guard, where); !locked)
    co_return locked;
  failure::Expected<Lease> lease = co_await pool.Acquire(Purpose::Write);
  if (!lease) co_return lease.Error();
  Migration migration(pool, **lease, where);
  if (failure::Expected<> done = co_await migration.Functions(); !done) co_return done;
  for (const TableLayout* layout : tables) {
    if (failure::Expected<> done = co_await migration.Table(*layout); !done) co_return done;
  }
  if (failure::Expected<> done = co_await migration.EventLog(tables); !done) co_return done;
  Outcome released = co_await Run(pool, "COMMIT", {}, RunMode::Plain, guard->get(), where);
  co_return released.done;
}

}  // namespace store
