#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "models/record.hpp"
#include "store/not_found.hpp"
#include "store/pg/store_log.hpp"
#include "store/row_stream.hpp"
#include "store/rows.hpp"
#include "store/run.hpp"
#include "store/selection.hpp"
#include "store/sqlstate.hpp"
#include "store/table.hpp"
#include "store/transaction.hpp"
#include "store/write_target.hpp"

// The record store: every way a handler reaches the database. Each operation
// runs on the pool of the caller's loop, or inside a Transaction on its
// connection, and takes the caller's source location for the store log.
namespace store {

using Location = std::source_location;
template <class T>
using Awaitable = boost::asio::awaitable<T>;

template <models::StoredRecord Record>
struct Statements {
  InsertStatement insert{
      {}, sql::Insert(LayoutOf<Record>()), LayoutOf<Record>().columns.size() - 1};
  std::string upsert = sql::Upsert(LayoutOf<Record>());
  std::string selectByKey = sql::SelectByKey(LayoutOf<Record>(), false);
  std::string selectByKeyForUpdate = sql::SelectByKey(LayoutOf<Record>(), true);
  KeyedRead selectByKeys{sql::SelectByKeys(LayoutOf<Record>()),
                         std::string(sql::KeyColumn(LayoutOf<Record>()))};
  std::string selectAll = sql::SelectAll(LayoutOf<Record>());
  std::string selectPage = sql::SelectPage(LayoutOf<Record>(), "");
  std::string update = sql::Update(LayoutOf<Record>());
  std::string softDelete = sql::SoftDelete(LayoutOf<Record>());

  static const Statements& Get() {
    static const Statements statements;
    return statements;
  }
};

namespace detail {

failure::Failure OutOfRange(std::uint64_t value);

// A row the store read but cannot give back goes to the store log, as a
// failed statement would.
inline failure::Expected<> Logged(failure::Expected<> read, const Location& where) {
  if (!read) log::ErrorMessage(where, read.Error().text);
  return read;
}

template <models::StoredRecord Record>
failure::Expected<std::vector<Record>> ReadRows(const PGresult* result, const Location& where) {
  const int rows = PQntuples(result);
  std::vector<Record> records(static_cast<std::size_t>(rows));
  const auto positions = ColumnPositions<Record>(result);
  for (int row = 0; row < rows; ++row) {
    if (failure::Expected<> read = ReadRow(result, row, positions, records[row]); !read) {
      return Logged(std::move(read), where).Error();
    }
  }
  return records;
}

template <models::StoredRecord Record>
Awaitable<failure::Expected<>> Create(WriteTarget target, Record& record, Location where) {
  const wallclock::Timestamp now = wallclock::Timestamp::Now();
  if (record.CreatedAt.IsZero()) record.CreatedAt = now;
  if (record.UpdatedAt.IsZero()) record.UpdatedAt = now;
  const failure::Expected<std::uint64_t> key =
      co_await RunInsert(target, Statements<Record>::Get().insert, BindWritten(record), where);
  if (!key) co_return key.Error();
  record.ID = *key;
  co_return failure::Expected<>();
}

template <models::StoredRecord Record>
Awaitable<failure::Expected<Record>> FindOne(Pool& pool, Connection* tx, std::string_view sql,
                                             const BoundList& params, Location where,
                                             const KeyedRead* keyed = nullptr) {
  const Outcome outcome = co_await Run(pool, sql, params, RunMode::ExpectRow, tx, where, keyed);
  if (!outcome.done) co_return outcome.done.Error();
  Record record{};
  failure::Expected<> read = Logged(
      ReadRow(outcome.result.get(), 0, ColumnPositions<Record>(outcome.result.get()), record),
      where);
  if (!read) co_return read.Error();
  co_return record;
}

template <models::StoredRecord Record>
Awaitable<failure::Expected<Record>> FirstByKey(Pool& pool, Connection* tx, std::string_view key,
                                                bool forUpdate, Location where) {
  const auto& statements = Statements<Record>::Get();
  const std::string& sql = forUpdate ? statements.selectByKeyForUpdate : statements.selectByKey;
  const BoundList params{BindValue(std::string(key)), BindValue(std::int64_t{1})};
  if (!IsKeyText(key)) {
    // Never sent: only whole numbers can name a key.
    LogRefused(sql, params, NotFoundError(), where);
    co_return NotFoundError();
  }
  const KeyedRead* keyed =
      tx == nullptr && !forUpdate && IsCanonicalKey(key) ? &statements.selectByKeys : nullptr;
  co_return co_await FindOne<Record>(pool, tx, sql, params, where, keyed);
}

template <models::StoredRecord Record>
Awaitable<failure::Expected<>> Save(Pool& pool, Connection* tx, Record& record, Location where) {
  if (record.ID == 0) co_return co_await detail::Create(WriteTarget(pool, tx), record, where);
  const auto& statements = Statements<Record>::Get();
  record.UpdatedAt = wallclock::Timestamp::Now();
  BoundList params = BindWritten(record);
  params.push_back(BindValue(record.ID));
  if (!FitsBigint(record.ID)) {
    LogRefused(statements.update, params, OutOfRange(record.ID), where);
    co_return OutOfRange(record.ID);
  }
  const RunMode mode = WriteTarget(pool, tx).Mode();
  const Outcome updated = co_await Run(pool, statements.update, params, mode, tx, where);
  if (!updated.done || updated.rows > 0) co_return updated.done;

  // No live row has this key: insert it, or overwrite a deleted row that has it.
  params.push_back(BindValue(wallclock::Timestamp::Now()));
  const Outcome upserted = co_await Run(pool, statements.upsert, params, mode, tx, where);
  co_return upserted.done;
}

}  // namespace detail

// Inserts the record; the database assigns its ID. Stamps CreatedAt and
// UpdatedAt when they are zero.
template <models::StoredRecord Record>
Awaitable<failure::Expected<>> Create(WriteTarget target, Record& record,
                                      Location where = Location::current()) {
  return detail::Create<Record>(target, record, where);
}

// The live record whose key is the number in `key` (a path parameter).
template <models::StoredRecord Record>
Awaitable<failure::Expected<Record>> FirstByKey(Pool& pool, std::string_view key,
                                                Location where = Location::current()) {
  return detail::FirstByKey<Record>(pool, nullptr, key, false, where);
}

template <models::StoredRecord Record>
Awaitable<failure::Expected<Record>> FirstByKey(Pool& pool, std::uint64_t key,
                                                Location where = Location::current()) {
  const auto& sql = Statements<Record>::Get().selectByKey;
  const BoundList params{BindValue(key), BindValue(std::int64_t{1})};
  if (!FitsBigint(key)) {
    LogRefused(sql, params, detail::OutOfRange(key), where);
    co_return AsLookupFailure(detail::OutOfRange(key));
  }
  co_return co_await detail::FindOne<Record>(pool, nullptr, sql, params, where,
                                             &Statements<Record>::Get().selectByKeys);
}

// Locks the row until the transaction ends.
template <models::StoredRecord Record>
Awaitable<failure::Expected<Record>> FirstByKeyForUpdate(Transaction& tx, std::string_view key,
                                                         Location where = Location::current()) {
  return detail::FirstByKey<Record>(tx.Pool(), tx.Connection(), key, true, where);
}

// The live record with the smallest key that satisfies `condition`, whose
// "?" marks take `values` in order.
template <models::StoredRecord Record>
Awaitable<failure::Expected<Record>> FirstMatch(Pool& pool, std::string_view condition,
                                                BoundList values,
                                                Location where = Location::current()) {
  const std::string sql = sql::SelectWhere(LayoutOf<Record>(), condition);
  values.push_back(BindValue(std::int64_t{1}));
  co_return co_await detail::FindOne<Record>(pool, nullptr, sql, values, where);
}

// Every live record, by key.
template <models::StoredRecord Record>
Awaitable<failure::Expected<std::vector<Record>>> All(Pool& pool,
                                                      Location where = Location::current()) {
  const Outcome outcome =
      co_await Run(pool, Statements<Record>::Get().selectAll, {}, RunMode::Plain, nullptr, where);
  if (!outcome.done) co_return outcome.done.Error();
  co_return detail::ReadRows<Record>(outcome.result.get(), where);
}

// The query of the live records of the selection, by key, as a RowStream
// reads it: a page at a time.
template <models::StoredRecord Record>
StreamedQuery StreamedSelection(Selection selection) {
  const TableLayout& layout = LayoutOf<Record>();
  std::string sql = selection.condition.empty() ? Statements<Record>::Get().selectPage
                                                : sql::SelectPage(layout, selection.condition);
  return {std::move(sql), std::string(sql::KeyColumn(layout)), std::move(selection.values),
          selection.planPerRun};
}

// The live records of the selection on the page, by key, and one more when
// more follow it: the caller tells the last page by its length.
template <models::StoredRecord Record>
Awaitable<failure::Expected<std::vector<Record>>> PageMatch(Pool& pool, Selection selection,
                                                            Page page,
                                                            Location where = Location::current()) {
  const std::string sql = sql::SelectPage(LayoutOf<Record>(), selection.condition);
  selection.values.push_back(BindValue(page.after));
  selection.values.push_back(BindValue(page.limit + 1));
  const RunMode mode = selection.planPerRun ? RunMode::Search : RunMode::Lookup;
  const Outcome outcome = co_await Run(pool, sql, selection.values, mode, nullptr, where);
  if (!outcome.done) co_return outcome.done.Error();
  co_return detail::ReadRows<Record>(outcome.result.get(), where);
}

// Every live record that satisfies `condition` (with "?" marks, as in
// FirstMatch), by key.
template <models::StoredRecord Record>
Awaitable<failure::Expected<std::vector<Record>>> AllMatch(Pool& pool, std::string_view condition,
                                                           BoundList values,
                                                           Location where = Location::current()) {
  const std::string sql = sql::SelectAllWhere(LayoutOf<Record>(), condition);
  const Outcome outcome = co_await Run(pool, sql, values, RunMode::Lookup, nullptr, where);
  if (!outcome.done) co_return outcome.done.Error();
  co_return detail::ReadRows<Record>(outcome.result.get(), where);
}

// Writes every column back and stamps UpdatedAt; a record with ID 0 is created.
template <models::StoredRecord Record>
Awaitable<failure::Expected<>> Save(Pool& pool, Record& record,
                                    Location where = Location::current()) {
  return detail::Save<Record>(pool, nullptr, record, where);
}

template <models::StoredRecord Record>
Awaitable<failure::Expected<>> Save(Transaction& tx, Record& record,
                                    Location where = Location::current()) {
  return detail::Save<Record>(tx.Pool(), tx.Connection(), record, where);
}

// Soft deletion: sets DeletedAt; the row stays.
template <models::StoredRecord Record>
Awaitable<failure::Expected<>> Delete(Pool& pool, Record& record,
                                      Location where = Location::current()) {
  record.DeletedAt = {wallclock::Timestamp::Now(), true};
  const BoundList params{BindValue(record.DeletedAt), BindValue(record.ID)};
  const Outcome outcome = co_await Run(pool, Statements<Record>::Get().softDelete, params,
                                       RunMode::Write, nullptr, where);
  co_return outcome.done;
}

}  // namespace store
