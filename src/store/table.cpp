#include "store/table.hpp"

#include <fmt/format.h>

#include "store/values.hpp"

namespace store::sql {
namespace {

using models::kPrimaryKey;

// The columns that statements write: every one but the key.
std::vector<std::string_view> WrittenColumns(const TableShape& shape) {
  std::vector<std::string_view> columns;
  for (const ColumnShape& column : shape.columns) {
    if (!column.Has(kPrimaryKey)) columns.push_back(column.name);
  }
  return columns;
}

std::string Qualified(const TableShape& shape, std::string_view column) {
  return Quote(shape.table) + "." + Quote(column);
}

std::string LiveCondition(const TableShape& shape) {
  return Qualified(shape, "deleted_at") + " IS NULL";
}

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

std::string_view KeyColumn(const TableShape& shape) {
  for (const ColumnShape& column : shape.columns) {
    if (column.Has(kPrimaryKey)) return column.name;
  }
  return "id";
}

std::string Quote(std::string_view identifier) { return Enclosed(identifier, '"'); }

std::string Insert(const TableShape& shape) {
  const auto columns = WrittenColumns(shape);
  return fmt::format("INSERT INTO {} ({}) VALUES ({}) RETURNING {}", Quote(shape.table),
                     QuotedList(columns), Placeholders(1, columns.size()), Quote(KeyColumn(shape)));
}

std::string Upsert(const TableShape& shape) {
  auto columns = WrittenColumns(shape);
  const std::size_t written = columns.size();
  columns.push_back(KeyColumn(shape));
  std::string updates = fmt::format("{}=${}", Quote("updated_at"), columns.size() + 1);
  for (std::size_t i = 0; i < written; ++i) {
    if (columns[i] == "created_at" || columns[i] == "updated_at") continue;
    updates += fmt::format(",{}={}.{}", Quote(columns[i]), Quote("excluded"), Quote(columns[i]));
  }
  return fmt::format(
      "INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO UPDATE SET {} RETURNING {}",
      Quote(shape.table), QuotedList(columns), Placeholders(1, columns.size()),
      Quote(KeyColumn(shape)), updates, Quote(KeyColumn(shape)));
}

std::string SelectByKey(const TableShape& shape, bool forUpdate) {
  const std::string key = Qualified(shape, KeyColumn(shape));
  return fmt::format("SELECT * FROM {} WHERE {} = $1 AND {} ORDER BY {} LIMIT $2{}",
                     Quote(shape.table), key, LiveCondition(shape), key,
                     forUpdate ? " FOR UPDATE" : "");
}

std::string SelectByKeys(const TableShape& shape) {
  return fmt::format("SELECT * FROM {} WHERE {} = ANY($1::bigint[]) AND {}", Quote(shape.table),
                     Qualified(shape, KeyColumn(shape)), LiveCondition(shape));
}

std::string SelectWhere(const TableShape& shape, std::string_view condition) {
  std::size_t next = 1;
  const std::string numbered = Numbered(condition, &next);
  return fmt::format("SELECT * FROM {} WHERE {} AND {} ORDER BY {} LIMIT ${}", Quote(shape.table),
                     numbered, LiveCondition(shape), Qualified(shape, KeyColumn(shape)), next);
}

std::string SelectAll(const TableShape& shape) {
  return fmt::format("SELECT * FROM {} WHERE {} ORDER BY {}", Quote(shape.table),
                     LiveCondition(shape), Qualified(shape, KeyColumn(shape)));
}

std::string SelectAllWhere(const TableShape& shape, std::string_view condition) {
  std::size_t next = 1;
  return fmt::format("SELECT * FROM {} WHERE {} AND {} ORDER BY {}", Quote(shape.table),
                     Numbered(condition, &next), LiveCondition(shape),
                     Qualified(shape, KeyColumn(shape)));
}

std::string Update(const TableShape& shape) {
  const auto columns = WrittenColumns(shape);
  std::string assignments;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) assignments += ",";
    assignments += fmt::format("{}=${}", Quote(columns[i]), i + 1);
  }
  return fmt::format("UPDATE {} SET {} WHERE {} AND {} = ${}", Quote(shape.table), assignments,
                     LiveCondition(shape), Quote(KeyColumn(shape)), columns.size() + 1);
}

std::string SoftDelete(const TableShape& shape) {
  return fmt::format("UPDATE {} SET {}=$1 WHERE {} = $2 AND {}", Quote(shape.table),
                     Quote("deleted_at"), Qualified(shape, KeyColumn(shape)), LiveCondition(shape));
}

}  // namespace store::sql
