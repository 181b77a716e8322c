/*
 * Assembles SQL texts from a TableLayout, with no database access. WrittenColumns fixes the column
 * order that Insert, Upsert, Update and WrittenColumnList share, so values must be bound in that
 * order. The selects, Update and SoftDelete add LiveCondition and so pass over rows whose
 * deleted_at is set; Insert and Upsert do not.
 */
#include "store/table.hpp"

#include <fmt/format.h>

#include "store/pg/values.hpp"

namespace store::sql {
namespace {

using models::kPrimaryKey;

// The columns that statements write: every one but the key.
std::vector<std::string_view> WrittenColumns(const TableLayout& layout) {
  std::vector<std::string_view> columns;
  for (const ColumnLayout& column : layout.columns) {
    if (!column.Has(kPrimaryKey)) columns.push_back(column.name);
  }
  return columns;
}

std::string Qualified(const TableLayout& layout, std::string_view column) {
  return Quote(layout.table) + "." + Quote(column);
}

std::string LiveCondition(const TableLayout& layout) {
  return Qualified(layout, "deleted_at") + " IS NULL";
}

// Numbers run on from `from`: (1, 3) gives "$1,$2,$3", and a count of 0 gives an empty text.
std::string Placeholders(std::size_t from, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += '$';
    text += std::to_string(from + i);
  }
  return text;
}

std::string QuotedList(const std::vector<std::string_view>& columns) {
  std::string text;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) text += ",";
    text += Quote(columns[i]);
  }
  return text;
}

// The condition with each "?" replaced by $n, counting up from *next.
std::string Numbered(std::string_view condition, std::size_t* next) {
  std::string numbered;
  for (const char c : condition) {
    // Every "?" counts as a mark, whatever surrounds it. With *next at 1, "a = ? AND b = ?"
    // becomes "a = $1 AND b = $2" and leaves *next at 3 for the caller's own parameters.
    if (c == '?') {
      numbered += '$';
      numbered += std::to_string((*next)++);
    } else {
      numbered.push_back(c);
    }
  }
  return numbered;
}

}  // namespace

// The first column flagged as key wins; a layout that flags none falls back to "id".
std::string_view KeyColumn(const TableLayout& layout) {
  for (const ColumnLayout& column : layout.columns) {
    if (column.Has(kPrimaryKey)) return column.name;
  }
  return "id";
}

std::string Quote(std::string_view identifier) { return Enclosed(identifier, '"'); }

std::string Insert(const TableLayout& layout) {
  const auto columns = WrittenColumns(layout);
  return fmt::format("INSERT INTO {} ({}) VALUES ({}) RETURNING {}", Quote(layout.table),
                     QuotedList(columns), Placeholders(1, columns.size()),
                     Quote(KeyColumn(layout)));
}

std::string WrittenColumnList(const TableLayout& layout) {
  return QuotedList(WrittenColumns(layout));
}

std::string TypedPlaceholders(const TableLayout& layout, std::size_t from) {
  std::string text;
  for (const ColumnLayout& column : layout.columns) {
    // Skips the key just as WrittenColumns does, so the values line up with WrittenColumnList.
    // From 3, a bigint and a text column give "$3::bigint,$4::text".
    if (column.Has(kPrimaryKey)) continue;
    if (!text.empty()) text += ",";
    text += fmt::format("${}::{}", from++, column.sqlType);
  }
  return text;
}

std::string Upsert(const TableLayout& layout) {
  auto columns = WrittenColumns(layout);
  const std::size_t written = columns.size();
  // The key goes last, so the written columns keep the numbers they have in Insert.
  columns.push_back(KeyColumn(layout));
  // Counted after the key was added: with two written columns the key is $3 and the update time
  // $4, a parameter beyond the row's own values.
  std::string updates = fmt::format("{}=${}", Quote("updated_at"), columns.size() + 1);
  for (std::size_t i = 0; i < written; ++i) {
    // A conflicting row keeps its created_at. updated_at is already assigned above, and PostgreSQL
    // rejects a second assignment to the same column.
    if (columns[i] == "created_at" || columns[i] == "updated_at") continue;
    updates += fmt::format(",{}={}.{}", Quote(columns[i]), Quote("excluded"), Quote(columns[i]));
  }
  return fmt::format(
      "INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO UPDATE SET {} RETURNING {}",
      Quote(layout.table), QuotedList(columns), Placeholders(1, columns.size()),
      Quote(KeyColumn(layout)), updates, Quote(KeyColumn(layout)));
}

std::string SelectByKey(const TableLayout& layout, bool forUpdate) {
  const std::string key = Qualified(layout, KeyColumn(layout));
  // The limit is a parameter too, so two values are bound. FOR UPDATE keeps the returned row
  // locked until the transaction ends.
  return fmt::format("SELECT * FROM {} WHERE {} = $1 AND {} ORDER BY {} LIMIT $2{}",
                     Quote(layout.table), key, LiveCondition(layout), key,
                     forUpdate ? " FOR UPDATE" : "");
}

// Missing and deleted keys give no row, so the result can be shorter than the array; a repeated
// key still gives one row.
std::string SelectByKeys(const TableLayout& layout) {
  return fmt::format("SELECT * FROM {} WHERE {} = ANY($1::bigint[]) AND {}", Quote(layout.table),
                     Qualified(layout, KeyColumn(layout)), LiveCondition(layout));
}

std::string SelectWhere(const TableLayout& layout, std::string_view condition) {
  std::size_t next = 1;
  // Leaves next at the number for LIMIT: after two marks it is $3.
  const std::string numbered = Numbered(condition, &next);
  return fmt::format("SELECT * FROM {} WHERE {} AND {} ORDER BY {} LIMIT ${}", Quote(layout.table),
                     numbered, LiveCondition(layout), Qualified(layout, KeyColumn(layout)), next);
}

std::string SelectAll(const TableLayout& layout) {
  return fmt::format("SELECT * FROM {} WHERE {} ORDER BY {}", Quote(layout.table),
                     LiveCondition(layout), Qualified(layout, KeyColumn(layout)));
}

std::string SelectAllWhere(const TableLayout& layout, std::string_view condition) {
  std::size_t next = 1;
  return fmt::format("SELECT * FROM {} WHERE {} AND {} ORDER BY {}", Quote(layout.table),
                     Numbered(condition, &next), LiveCondition(layout),
                     Qualified(layout, KeyColumn(layout)));
}

std::string SelectPage(const TableLayout& layout, std::string_view condition) {
  std::size_t next = 1;
  std::string where;
  // Without a condition next stays 1, giving key > $1 and LIMIT $2; one mark shifts them to $2 and
  // $3. Since rows come in key order, the last key of one page is the start of the next.
  if (!condition.empty()) where = Numbered(condition, &next) + " AND ";
  const std::string key = Qualified(layout, KeyColumn(layout));
  return fmt::format("SELECT * FROM {} WHERE {}{} > ${} AND {} ORDER BY {} LIMIT ${}",
                     Quote(layout.table), where, key, next, LiveCondition(layout), key, next + 1);
}

std::string Update(const TableLayout& layout) {
  const auto columns = WrittenColumns(layout);
  std::string assignments;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) assignments += ",";
    assignments += fmt::format("{}=${}", Quote(columns[i]), i + 1);
  }
  // The key is bound after the written columns: with three of them it is $4. A deleted row matches
  // nothing and stays unchanged.
  return fmt::format("UPDATE {} SET {} WHERE {} AND {} = ${}", Quote(layout.table), assignments,
                     LiveCondition(layout), Quote(KeyColumn(layout)), columns.size() + 1);
}

// Binds the deletion time first, then the key. Deleting a row again matches nothing, so the first
// time is kept.
std::string SoftDelete(const TableLayout& layout) {
  return fmt::format("UPDATE {} SET {}=$1 WHERE {} = $2 AND {}", Quote(layout.table),
                     Quote("deleted_at"), Qualified(layout, KeyColumn(layout)),
                     LiveCondition(layout));
}

}  // namespace store::sql
