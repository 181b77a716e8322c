#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "failure/expected.hpp"
#include "models/record.hpp"
#include "store/pg/values.hpp"

namespace store {

// A stored value no record can hold (see ReadValue): the row was written
// past the service. The text names the table, the row's key and the column.
inline failure::Failure UnreadableValue(std::string_view table, std::string_view rowKey,
                                        std::string_view column, std::string_view value) {
  return failure::Fault(
      fmt::format("table {}, row {}: column {} holds {}, which no record can hold", table, rowKey,
                  column, value));
}

// The row's key as the store log names it: its column and value, "id=5".
// Keys are whole numbers or texts.
template <models::StoredRecord Record>
std::string RowKey(const Record& record) {
  std::string key;
  models::ForEachField<Record>([&](const auto& field) {
    using Value = std::remove_cvref_t<decltype(record.*field.member)>;
    if constexpr (std::is_same_v<Value, std::uint64_t> || std::is_same_v<Value, std::string>) {
      if (field.Has(models::kPrimaryKey)) {
        key = fmt::format("{}={}", field.column, record.*field.member);
      }
    }
  });
  return key;
}

// The values of every column but the key, in field order; secret columns
// keep their value out of the store log.
template <models::StoredRecord Record>
BoundList BindWritten(const Record& record) {
  BoundList params;
  params.reserve(models::kFieldCount<Record>);
  models::ForEachField<Record>([&](const auto& field) {
    if (field.Has(models::kPrimaryKey)) return;
    Bound bound = BindValue(record.*field.member);
    params.push_back(field.Has(models::kSecret) ? Masked(std::move(bound)) : std::move(bound));
  });
  return params;
}

// Where each field's column stands in a result, or -1 when the table lacks it.
// Columns are matched by name: a table may carry columns no field declares.
template <models::StoredRecord Record>
std::array<int, models::kFieldCount<Record>> ColumnPositions(const PGresult* result) {
  std::array<int, models::kFieldCount<Record>> positions{};
  std::size_t index = 0;
  models::ForEachField<Record>(
      [&](const auto& field) { positions[index++] = PQfnumber(result, field.column.data()); });
  return positions;
}

// Fills a record from one row of a result; gives the failure when a column
// holds a value the record cannot (see ReadValue), naming the table, the row
// and the column.
template <models::StoredRecord Record>
failure::Expected<> ReadRow(const PGresult* result, int row,
                            const std::array<int, models::kFieldCount<Record>>& positions,
                            Record& record) {
  std::size_t index = 0;
  std::optional<failure::Failure> failure;
  models::ForEachField<Record>([&](const auto& field) {
    const int column = positions[index++];
    if (column < 0 || failure) return;
    ColumnText text;
    if (!PQgetisnull(result, row, column)) {
      text.emplace(PQgetvalue(result, row, column),
                   static_cast<std::size_t>(PQgetlength(result, row, column)));
    }
    if (!ReadValue(text, record.*field.member)) {
      failure = UnreadableValue(models::RecordTraits<Record>::kTable, RowKey(record), field.column,
                                *text);
    }
  });
  if (failure) return *failure;
  return {};
}

// Reads the rows of one statement into records; the columns are looked up
// once, from the first row's result, as every result of a statement has the
// same columns. When the result holds every field, each row overwrites the
// whole record, so one record can be read into again and again and its
// strings keep their storage.
template <models::StoredRecord Record>
class RecordReader {
 public:
  failure::Expected<> Read(const PGresult* result, int row, Record& record) {
    if (!positions_) {
      positions_ = ColumnPositions<Record>(result);
      complete_ = std::ranges::find(*positions_, -1) == positions_->end();
    }
    if (!complete_) record = Record{};
    return ReadRow(result, row, *positions_, record);
  }

 private:
  std::optional<std::array<int, models::kFieldCount<Record>>> positions_;
  bool complete_ = false;
};

// A path text names a key only when it is a whole number: an optional sign
// and decimal digits, nothing else, within the signed 64-bit range.
inline bool IsKeyText(std::string_view text) {
  const bool signed_ = !text.empty() && (text.front() == '+' || text.front() == '-');
  const std::string_view digits = signed_ ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const std::string_view number = text.front() == '+' ? digits : text;  // from_chars takes no '+'
  std::int64_t value = 0;
  return std::from_chars(number.data(), number.data() + number.size(), value).ec == std::errc();
}

// Whether `text` is a key as the server writes it back: digits without a
// sign or leading zeros, within bigint. Rows found for many keys at once are
// matched to them by that text.
inline bool IsCanonicalKey(std::string_view text) {
  return IsKeyText(text) && text.front() != '+' && text.front() != '-' &&
         (text.size() == 1 || text.front() != '0');
}

}  // namespace store
