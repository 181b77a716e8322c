#include "listing/filters.hpp"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "listing/page.hpp"
#include "store/pg/values.hpp"
#include "store/schema/schema_functions.hpp"
#include "wallclock/timestamp.hpp"

namespace listing {
namespace {

struct Filter {
  std::string_view parameter;
  std::string_view invalid;    // the answer to a malformed value
  std::string_view condition;  // one "?" for the parameter's value
};

// Each text through its bounded form, which the indexes hold
// (store/schema/schema_functions.hpp); a text long enough for its form to be a
// digest is compared itself as well.
struct TextFilter {
  Filter filter;
  std::string_view sameText;  // one "?" for the value
};

constexpr std::array kFlightTexts{
    TextFilter{{"from", "Invalid from", R"(search_key("flights"."from") = search_key(?))"},
               R"("flights"."from" = ?)"},
    TextFilter{{"to", "Invalid to", R"(search_key("flights"."to") = search_key(?))"},
               R"("flights"."to" = ?)"},
    TextFilter{{"airline", "Invalid airline", R"(search_key("flights"."airline") = search_key(?))"},
               R"("flights"."airline" = ?)"},
};
// A departure is read by the database's rfc3339_instant and a bound by
// wallclock::ParseRfc3339, which follow one grammar to the same instants (a
// test holds them to it); the bound goes as its exact decimal seconds.
constexpr std::array kDepartureBounds{
    Filter{"departure_from", "Invalid departure_from",
           R"(rfc3339_instant("flights"."departure") >= ?::numeric)"},
    Filter{"departure_to", "Invalid departure_to",
           R"(rfc3339_instant("flights"."departure") < ?::numeric)"},
};

// Text and value are appended together so that the nth "?" belongs to the nth value: from=A and
// airline=B give two conditions joined by AND, with the values A, B in that order.
void Add(store::Selection& selection, std::string_view condition, store::Bound value) {
  if (!selection.condition.empty()) selection.condition += " AND ";
  selection.condition += condition;
  selection.values.push_back(std::move(value));
}

// The instant as exact decimal seconds: 1799139600, 1799139600.500000000,
// -0.000000001.
std::string DecimalSeconds(const wallclock::Timestamp& instant) {
  std::int64_t whole = instant.seconds;
  std::int32_t nanos = instant.nanos;
  const bool negative = whole < 0 && nanos > 0;
  if (negative) {  // -2 s + 0.25 s is -1.75 s
    whole += 1;
    nanos = 1'000'000'000 - nanos;
  }
  const std::string sign = negative && whole == 0 ? "-" : "";
  if (nanos == 0) return fmt::format("{}{}", sign, whole);
  return fmt::format("{}{}.{:09}", sign, whole, nanos);
}

}  // namespace

failure::Expected<store::Selection> FlightSearch(const router::Query& query) {
  store::Selection selection;
  for (const TextFilter& text : kFlightTexts) {
    auto value = query.Value(text.filter.parameter, text.filter.invalid);
    if (!value) return value.Error();
    if (!*value) continue;
    Add(selection, text.filter.condition, store::BindValue(**value));
    if ((*value)->size() >= store::kWholeSearchKeyBytes) {
      Add(selection, text.sameText, store::BindValue(**value));
    }
  }
  for (const Filter& bound : kDepartureBounds) {
    auto value = query.Value(bound.parameter, bound.invalid);
    if (!value) return value.Error();
    if (!*value) continue;
    const std::optional<wallclock::Timestamp> instant = wallclock::ParseRfc3339(**value);
    if (!instant) return failure::BadInput(std::string(bound.invalid));
    Add(selection, bound.condition, store::BindValue(DecimalSeconds(*instant)));
  }
  // The best plan depends on the values: a rare airline wants its index, a
  // common one a walk in key order, a narrow window another index again.
  selection.planPerRun = !selection.condition.empty();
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

void OnlyBookingsOf(store::Selection& selection, std::uint64_t userId) {
  // No stored booking can name a user past bigint.
  if (!store::FitsBigint(userId)) {
    selection = store::Selection::None();
    return;
  }
  // The live bookings, as GET /bookings/ lists them, through the same index.
  Add(selection,
      R"("booking_id" IN (SELECT "bookings"."id" FROM "bookings" WHERE "bookings"."user_id" = ? )"
      R"(AND "bookings"."deleted_at" IS NULL))",
      store::BindValue(userId));
}

store::Selection BookingsOf(std::uint64_t userId) {
  // No stored booking can name a user past bigint.
  if (!store::FitsBigint(userId)) return store::Selection::None();
  return store::Selection{R"("user_id" = ?)", {store::BindValue(userId)}};
}

}  // namespace listing
