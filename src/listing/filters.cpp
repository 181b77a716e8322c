/*
 * Builds SQL conditions and their bound values from query parameters. FlightSearch walks two
 * tables of filters and lets Add join those present with AND, while OfBooking handles its one
 * parameter alone. Condition text comes from constants here and the client's values travel only as
 * bound values.
 */
#include "listing/filters.hpp"

#include <array>
#include <string>
#include <string_view>

#include "clock/timestamp.hpp"
#include "listing/page.hpp"
#include "store/values.hpp"

namespace listing {
namespace {

struct Filter {
  std::string_view parameter;
  std::string_view invalid;    // the answer to a malformed value
  std::string_view condition;  // one "?" for the parameter's value
};

constexpr std::array kFlightTexts{
    Filter{"from", "Invalid from", R"("flights"."from" = ?)"},
    Filter{"to", "Invalid to", R"("flights"."to" = ?)"},
    Filter{"airline", "Invalid airline", R"("flights"."airline" = ?)"},
};
// The bounds go through the same function as the departures
// (store/schema_functions.hpp), so both are read by one grammar.
constexpr std::array kDepartureBounds{
    Filter{"departure_from", "Invalid departure_from",
           R"(rfc3339_seconds("flights"."departure") >= rfc3339_seconds(?))"},
    Filter{"departure_to", "Invalid departure_to",
           R"(rfc3339_seconds("flights"."departure") < rfc3339_seconds(?))"},
};

// Text and value are appended together so that the nth "?" belongs to the nth value: from=A and
// airline=B give two conditions joined by AND, with the values A, B in that order.
void Add(store::Selection& selection, std::string_view condition, store::Bound value) {
  if (!selection.condition.empty()) selection.condition += " AND ";
  selection.condition += condition;
  selection.values.push_back(std::move(value));
}

}  // namespace

failure::Expected<store::Selection> FlightSearch(const router::Query& query) {
  store::Selection selection;
  for (const Filter& filter : kFlightTexts) {
    // An error ends the search, whereas an empty optional means the parameter is absent and adds
    // no condition.
    auto value = query.Value(filter.parameter, filter.invalid);
    if (!value) return value.Error();
    if (*value) Add(selection, filter.condition, store::BindValue(**value));
  }
  for (const Filter& bound : kDepartureBounds) {
    auto value = query.Value(bound.parameter, bound.invalid);
    if (!value) return value.Error();
    if (!*value) continue;
    // Checked before the bound reaches the SQL function, so a malformed instant is answered as bad
    // input instead of being left to the database.
    if (!wallclock::ParseRfc3339(**value)) return failure::BadInput(std::string(bound.invalid));
    Add(selection, bound.condition, store::BindValue(**value));
  }
  return selection;
}

failure::Expected<store::Selection> OfBooking(const router::Query& query) {
  auto value = query.Value("booking_id", "Invalid booking_id");
  if (!value) return value.Error();
  if (!*value) return store::Selection{};
  // Text that is no number is an error, unlike a number that is merely too large, which selects
  // nothing below.
  if (!IsPlainDigits(**value)) return failure::BadInput("Invalid booking_id");
  // No stored record can name a booking past bigint.
  const std::optional<std::uint64_t> booking = PlainDigits(**value);
  // With the digits checked above, PlainDigits can fail only by overflow. 9223372036854775808 does
  // fit 64 unsigned bits but is one past bigint, so the second test is needed too.
  if (!booking || !store::FitsBigint(*booking)) return store::Selection::None();
  return store::Selection{R"("booking_id" = ?)", {store::BindValue(*booking)}};
}

}  // namespace listing
