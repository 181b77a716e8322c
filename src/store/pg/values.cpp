/*
 * Converts between C++ values and the text forms PostgreSQL exchanges. The BindValue overloads
 * make the text to send together with the text to log, and Interpolate puts the log texts into a
 * statement's placeholders. The ReadValue overloads go the other way, with ParseNumber behind the
 * numeric ones.
 */
#include "store/pg/values.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "json/number.hpp"

namespace store {
namespace {

// NULL reads as zero and succeeds. The whole text must be a number: "12abc" fails although 12 was
// parsed, and may leave that 12 in `out`. For an unsigned type "-1" fails as well.
template <class Number>
bool ParseNumber(ColumnText text, Number& out) {
  out = Number{};
  if (!text) return true;
  const char* end = text->data() + text->size();
  const auto [stop, ec] = std::from_chars(text->data(), end, out);
  if constexpr (std::is_floating_point_v<Number>) {
    // from_chars accepts the words for NaN and infinity, so they are turned away here.
    if (!std::isfinite(out)) return false;
  }
  return ec == std::errc() && stop == end;
}

}  // namespace

// With a single quote as the mark, it's becomes 'it''s'.
std::string Enclosed(std::string_view text, char mark) {
  std::string enclosed(1, mark);
  for (const char c : text) {
    enclosed.push_back(c);
    if (c == mark) enclosed.push_back(mark);
  }
  enclosed.push_back(mark);
  return enclosed;
}

bool FitsBigint(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

Bound BindValue(std::uint64_t value) {
  std::string text = std::to_string(value);
  return {text, text};
}

Bound BindValue(std::int64_t value) {
  std::string text = std::to_string(value);
  return {text, text};
}

Bound BindValue(double value) {
  // The shortest text that reads back to the same double: numeric keeps it exactly.
  std::string text;
  json::AppendNumber(text, value);
  std::string logText;
  json::AppendPlainDecimal(logText, value);
  return {std::move(text), std::move(logText)};
}

// The value goes out unquoted because it travels as a parameter, apart from the SQL; only the log
// text is quoted.
Bound BindValue(const std::string& value) { return {value, Enclosed(value, '\'')}; }

Bound BindValue(const wallclock::Timestamp& value) {
  std::string logText;
  wallclock::AppendSqlLiteral(logText, value);
  return {wallclock::ToPostgresText(value), std::move(logText)};
}

Bound BindValue(const wallclock::NullableTimestamp& value) {
  if (!value.valid) return {std::nullopt, "NULL"};
  return BindValue(value.time);
}

// Only the log text changes, so the real value is still sent. A NULL is masked too.
Bound Masked(Bound bound) {
  bound.logText = "'***'";
  return bound;
}

std::string Interpolate(std::string_view sql, const BoundList& params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 8);
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '$' || i + 1 >= sql.size() || sql[i + 1] < '0' || sql[i + 1] > '9') {
      out.push_back(sql[i]);
      continue;
    }
    std::size_t number = 0;
    // Reads all the digits, so $12 means value 12 and not value 1 followed by a 2.
    const auto [end, ec] = std::from_chars(sql.data() + i + 1, sql.data() + sql.size(), number);
    const std::size_t consumed = static_cast<std::size_t>(end - (sql.data() + i));
    if (ec == std::errc() && number >= 1 && number <= params.size()) {
      out.append(params[number - 1].logText);
    } else {
      // A number without a value, such as $0, or one too large to parse stays in the text as
      // written.
      out.append(sql.substr(i, consumed));
    }
    // The loop adds the last step: for $12, `consumed` is 3, so `i` moves by 2 here and by 1
    // there.
    i += consumed - 1;
  }
  return out;
}

bool ReadValue(ColumnText text, std::uint64_t& out) { return ParseNumber(text, out); }
bool ReadValue(ColumnText text, std::int64_t& out) { return ParseNumber(text, out); }
bool ReadValue(ColumnText text, double& out) { return ParseNumber(text, out); }

// NULL and an empty string both read as empty; the caller cannot tell them apart.
bool ReadValue(ColumnText text, std::string& out) {
  if (text) {
    out.assign(*text);
  } else {
    out.clear();
  }
  return true;
}

bool ReadValue(ColumnText text, wallclock::Timestamp& out) {
  out = {};
  if (!text) return true;
  const std::optional<wallclock::Timestamp> parsed = wallclock::ParsePostgresText(*text);
  if (!parsed || !wallclock::HasRfc3339Form(*parsed)) return false;
  out = *parsed;
  return true;
}

// Unlike the plain timestamp, this one keeps NULL apart from a time through its flag.
bool ReadValue(ColumnText text, wallclock::NullableTimestamp& out) {
  out = {};
  if (!text) return true;
  wallclock::Timestamp time;
  if (!ReadValue(text, time)) return false;
  out = {time, true};
  return true;
}

}  // namespace store
