#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg/pg_connection.hpp"
#include "wallclock/timestamp.hpp"

// Values on their way into and out of statements. Each bound value carries
// two texts: what PostgreSQL receives, and how the store log shows it.
namespace store {

struct Bound {
  std::optional<std::string> value;  // nullopt is SQL NULL
  std::string logText;
};
using BoundList = std::vector<Bound>;

Bound BindValue(std::uint64_t value);  // fails for 2^63 and above: see FitsBigint
Bound BindValue(std::int64_t value);
Bound BindValue(double value);
Bound BindValue(const std::string& value);
Bound BindValue(const wallclock::Timestamp& value);
Bound BindValue(const wallclock::NullableTimestamp& value);

// The same value, shown in the store log as '***'.
Bound Masked(Bound bound);

// SQL quoting: the text between two marks, each mark inside doubled.
std::string Enclosed(std::string_view text, char mark);

// bigint columns hold signed 64-bit values.
bool FitsBigint(std::uint64_t value);

// The statement with each $n replaced by the log text of value n.
std::string Interpolate(std::string_view sql, const BoundList& params);

// Reading a column's text form (none for NULL) into a field. False when the
// field cannot hold the value, which only a row written past the service can
// carry: NaN, an infinite or out-of-range number, a time without an RFC 3339
// form (infinity, a year past 9999).
using ColumnText = std::optional<std::string_view>;
bool ReadValue(ColumnText text, std::uint64_t& out);
bool ReadValue(ColumnText text, std::int64_t& out);
bool ReadValue(ColumnText text, double& out);
bool ReadValue(ColumnText text, std::string& out);
bool ReadValue(ColumnText text, wallclock::Timestamp& out);
bool ReadValue(ColumnText text, wallclock::NullableTimestamp& out);

}  // namespace store
