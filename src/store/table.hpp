#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"

namespace store {

struct ColumnLayout {
  std::string_view name;
  std::string_view sqlType;
  unsigned flags = 0;

  bool Has(models::FieldFlag flag) const { return (flags & flag) != 0; }
};

// A stored record's table as the statements and the migration see it.
struct TableLayout {
  std::string_view table;
  std::vector<ColumnLayout> columns;       // in field order, the key first
  std::vector<models::IndexSpec> indexes;  // beyond those of single columns
  std::vector<models::StatisticsSpec> statistics;
  std::vector<std::string_view> retiredIndexes;  // dropped where found
  // For a view rather than a table: the query it stands for; empty for a table.
  std::string_view view;
};

template <models::StoredRecord Record>
const TableLayout& LayoutOf() {
  static const TableLayout layout = [] {
    using Traits = models::RecordTraits<Record>;
    TableLayout built{Traits::kTable, {}, {}, {}, {}, {}};
    models::ForEachField<Record>([&](const auto& field) {
      built.columns.push_back({field.column, field.sqlType, field.flags});
    });
    if constexpr (requires { Traits::kIndexes; }) {
      built.indexes.assign(Traits::kIndexes.begin(), Traits::kIndexes.end());
    }
    if constexpr (requires { Traits::kStatistics; }) {
      built.statistics.assign(Traits::kStatistics.begin(), Traits::kStatistics.end());
    }
    if constexpr (requires { Traits::kView; }) built.view = Traits::kView;
    if constexpr (requires { Traits::kRetiredIndexes; }) {
      built.retiredIndexes.assign(Traits::kRetiredIndexes.begin(), Traits::kRetiredIndexes.end());
    }
    return built;
  }();
  return layout;
}

// The texts of the statements, identifiers double-quoted. Built once per table.
namespace sql {

std::string Quote(std::string_view identifier);
std::string_view KeyColumn(const TableLayout& layout);
std::string Insert(const TableLayout& layout);  // without the key; RETURNING id
std::string Upsert(const TableLayout& layout);  // with the key; revives a deleted row
// The columns Insert writes, and their values as $from, $from+1, ..., each
// cast to its column's type, as INSERT ... SELECT needs.
std::string WrittenColumnList(const TableLayout& layout);
std::string TypedPlaceholders(const TableLayout& layout, std::size_t from);
std::string SelectByKey(const TableLayout& layout, bool forUpdate);
std::string SelectByKeys(const TableLayout& layout);  // key = ANY($1::bigint[]), in no order
std::string SelectWhere(const TableLayout& layout, std::string_view condition);
std::string SelectAll(const TableLayout& layout);
std::string SelectAllWhere(const TableLayout& layout, std::string_view condition);
// Up to $m rows after key $n, by key, where the condition holds (every row for
// an empty one): its marks come first, then $n and $m.
std::string SelectPage(const TableLayout& layout, std::string_view condition);
std::string Update(const TableLayout& layout);
std::string SoftDelete(const TableLayout& layout);

}  // namespace sql
}  // namespace store
