#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "wallclock/timestamp.hpp"

// A record is declared once, as a field table: each field's name, JSON key,
// column, column type and member. JSON writing, request binding, the SQL
// column lists and the schema migration all walk that one table.
namespace models {

using wallclock::NullableTimestamp;
using wallclock::Timestamp;

enum FieldFlag : unsigned {
  kPrimaryKey = 1U << 0,
  kUnique = 1U << 1,
  kIndexed = 1U << 2,
  kRequired = 1U << 3,     // binding rejects an empty or zero value
  kServerOwned = 1U << 4,  // never taken from a request body
  kSecret = 1U << 5,       // the store log shows '***' in place of the value
};

template <class Owner, class Value>
struct Field {
  using ValueType = Value;
  std::string_view name;     // the field's own name, used in validation texts
  std::string_view key;      // JSON key
  std::string_view column;   // empty for types that are never stored
  std::string_view sqlType;  // column type as declared in the schema
  Value Owner::*member;
  unsigned flags = 0;

  bool Has(FieldFlag flag) const { return (flags & flag) != 0; }
};

// The four common fields every stored record begins with.
struct BaseRecord {
  std::uint64_t ID = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  NullableTimestamp DeletedAt;
};

inline constexpr auto kBaseFields = std::make_tuple(
    Field<BaseRecord, std::uint64_t>{"ID", "ID", "id", "bigserial", &BaseRecord::ID,
                                     kPrimaryKey | kServerOwned},
    Field<BaseRecord, Timestamp>{"CreatedAt", "CreatedAt", "created_at", "timestamptz",
                                 &BaseRecord::CreatedAt, kServerOwned},
    Field<BaseRecord, Timestamp>{"UpdatedAt", "UpdatedAt", "updated_at", "timestamptz",
                                 &BaseRecord::UpdatedAt, kServerOwned},
    Field<BaseRecord, NullableTimestamp>{"DeletedAt", "DeletedAt", "deleted_at", "timestamptz",
                                         &BaseRecord::DeletedAt, kIndexed | kServerOwned});

// An index over several columns or an expression, which a field's kIndexed
// cannot say: `definition` is what CREATE INDEX takes after the table's name.
// A stored record lists its own in RecordTraits::kIndexes.
struct IndexSpec {
  std::string_view name;
  std::string_view definition;
};

// Extended statistics over several columns or expressions, for conditions the
// planner would otherwise take as independent: `definition` is what CREATE
// STATISTICS takes between the name and FROM.
struct StatisticsSpec {
  std::string_view name;
  std::string_view definition;
};

// Specialised next to each record: kName, kFields and, for stored records,
// kTable and, when it has any, kIndexes, kStatistics and kRetiredIndexes (the
// names of indexes an earlier version made that the migration drops).
template <class Record>
struct RecordTraits;

template <class Record>
concept StoredRecord = requires {
  { RecordTraits<Record>::kTable } -> std::convertible_to<std::string_view>;
};

// Calls visit(field) for each field of Record, in declaration order.
template <class Record, class Visit>
constexpr void ForEachField(Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field), ...); }, RecordTraits<Record>::kFields);
}

template <class Record>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::decay_t<decltype(RecordTraits<Record>::kFields)>>;

}  // namespace models
