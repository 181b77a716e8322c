#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"

namespace store {

struct ColumnShape {
  std::string_view name;
  std::string_view sqlType;
  unsigned flags = 0;

  bool Has(models::FieldFlag flag) const { return (flags & flag) != 0; }
};

// A stored record's table as the statements and the migration see it.
struct TableShape {
  std::string_view table;
  std::vector<ColumnShape> columns;  // in field order, the key first
};

template <models::StoredRecord Record>
const TableShape& ShapeOf() {
  static const TableShape shape = [] {
    TableShape built{models::RecordTraits<Record>::kTable, {}};
    models::ForEachField<Record>([&](const auto& field) {
      built.columns.push_back({field.column, field.sqlType, field.flags});
    });
    return built;
  }();
  return shape;
}

// The texts of the statements, identifiers double-quoted. Built once per table.
namespace sql {

std::string Quote(std::string_view identifier);
std::string_view KeyColumn(const TableShape& shape);
std::string Insert(const TableShape& shape);  // without the key; RETURNING id
std::string Upsert(const TableShape& shape);  // with the key; revives a deleted row
std::string SelectByKey(const TableShape& shape, bool forUpdate);
std::string SelectByKeys(const TableShape& shape);  // key = ANY($1::bigint[]), in no order
std::string SelectWhere(const TableShape& shape, std::string_view condition);
std::string SelectAll(const TableShape& shape);
std::string SelectAllWhere(const TableShape& shape, std::string_view condition);
std::string Update(const TableShape& shape);
std::string SoftDelete(const TableShape& shape);

}  // namespace sql
}  // namespace store
