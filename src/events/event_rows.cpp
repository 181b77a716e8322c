/*
 * Builds the SQL that reads events from the log and decodes the result rows into Event objects.
 * Lateral joins unfold each row's stored JSON into table-shaped columns, and prefixes keep the two
 * optional records apart from the booking in one flat result. ReadEvents finds the column
 * positions once per result, then reads each row's log columns first, since the type among them
 * decides which record to read. The prefixes, the aliases and the type tests must therefore stay
 * the same in the SQL and in the reader.
 */
#include "events/event_rows.hpp"

#include <array>

#include <fmt/format.h>

#include "store/rows.hpp"
#include "store/table.hpp"

namespace events {
namespace {

constexpr std::string_view kTransactionPrefix = "t_";
constexpr std::string_view kPassengerPrefix = "p_";

// The record's columns of table alias `alias`, each renamed `prefix` + name.
template <models::StoredRecord Record>
std::string PrefixedColumns(std::string_view alias, std::string_view prefix) {
  std::string list;
  // With alias t and prefix t_, a column amount is taken from t and named t_amount.
  models::ForEachField<Record>([&](const auto& field) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{}.{} AS {}", alias, store::sql::Quote(field.column),
                        store::sql::Quote(fmt::format("{}{}", prefix, field.column)));
  });
  return list;
}

// Where each of the record's prefixed columns stands in the result.
template <models::StoredRecord Record>
std::array<int, models::kFieldCount<Record>> PrefixedPositions(const PGresult* result,
                                                               std::string_view prefix) {
  std::array<int, models::kFieldCount<Record>> positions{};
  std::size_t index = 0;
  models::ForEachField<Record>([&](const auto& field) {
    const std::string name = fmt::format("{}{}", prefix, field.column);
    // Positions follow ForEachField's order, the same order PrefixedColumns lists them in. A name
    // the result lacks is stored as -1.
    positions[index++] = PQfnumber(result, name.c_str());
  });
  return positions;
}

std::string BuildColumns() {
  // The log's own columns are renamed because b.* may hold the same names, and PQfnumber would
  // return the first match. Where the hold or its key is absent, ->> gives NULL and the cast keeps
  // it NULL.
  return fmt::format(
      "e.\"id\" AS \"event_id\", e.\"type\" AS \"event_type\", "
      "e.\"booking_id\" AS \"event_booking\", e.\"version\" AS \"event_version\", "
      "e.\"created_at\" AS \"event_at\", b.*, "
      "(e.\"hold\"->>'expires_at')::timestamptz AS \"expires_at\", "
      "(e.\"hold\"->>'amount_due')::numeric AS \"amount_due\", {}, {}",
      PrefixedColumns<models::Transaction>("t", kTransactionPrefix),
      PrefixedColumns<models::Passenger>("p", kPassengerPrefix));
}

// Both records come from the one "record" column, so the type in each ON clause decides which
// table's shape it takes. LEFT keeps events of other types, with NULL in those columns.
constexpr std::string_view kJoins =
    "CROSS JOIN LATERAL jsonb_populate_record(NULL::\"bookings\", e.\"booking\") b "
    "LEFT JOIN LATERAL jsonb_populate_record(NULL::\"transactions\", e.\"record\") t "
    "ON e.\"type\" LIKE 'payment.%' "
    "LEFT JOIN LATERAL jsonb_populate_record(NULL::\"passengers\", e.\"record\") p "
    "ON e.\"type\" = 'passenger.added'";

// A column of the log itself, never NULL.
template <class Value>
failure::Expected<> ReadLogColumn(const PGresult* result, int row, const char* name, Value& value) {
  const int column = PQfnumber(result, name);
  // The position is tested first, as -1 is no valid column to ask PQgetisnull about.
  if (column < 0 || PQgetisnull(result, row, column) != 0) {
    return store::UnreadableValue("booking_events", std::to_string(row), name, "nothing");
  }
  const std::string_view text(PQgetvalue(result, row, column),
                              static_cast<std::size_t>(PQgetlength(result, row, column)));
  if (!store::ReadValue(store::ColumnText(text), value)) {
    return store::UnreadableValue("booking_events", std::to_string(row), name, text);
  }
  return {};
}

}  // namespace

const std::string& EventColumns() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::string columns = BuildColumns();
  return columns;
}

const std::string& EventJoins() {
  static const std::string joins(kJoins);
  return joins;
}

const std::string& EventSelect() {
  static const std::string select =
      fmt::format("SELECT {} FROM \"booking_events\" e {}", EventColumns(), EventJoins());
  return select;
}

failure::Expected<std::vector<Event>> ReadEvents(const PGresult* result) {
  std::vector<Event> events;
  const int rows = PQntuples(result);
  // An empty result returns before any column is looked up.
  if (rows == 0) return events;
  const auto booking = store::ColumnPositions<models::BookingWithHold>(result);
  const auto transaction = PrefixedPositions<models::Transaction>(result, kTransactionPrefix);
  const auto passenger = PrefixedPositions<models::Passenger>(result, kPassengerPrefix);
  events.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    Event& event = events.emplace_back();
    // All five reads run before the loop looks at the first; the earliest failure in this order is
    // the one returned, and the events already read are dropped with it.
    for (const failure::Expected<>& read :
         {ReadLogColumn(result, row, "event_id", event.id),
          ReadLogColumn(result, row, "event_type", event.type),
          ReadLogColumn(result, row, "event_booking", event.bookingId),
          ReadLogColumn(result, row, "event_version", event.version),
          ReadLogColumn(result, row, "event_at", event.at)}) {
      if (!read) return read.Error();
    }
    if (auto read = store::ReadRow(result, row, booking, event.booking); !read) return read.Error();
    // emplace makes the optional hold a record for ReadRow to fill. For other types both optionals
    // stay empty, which is what WriteJson goes by.
    if (event.type.starts_with("payment.")) {
      if (auto read = store::ReadRow(result, row, transaction, event.transaction.emplace()); !read)
        return read.Error();
    } else if (event.type == "passenger.added") {
      if (auto read = store::ReadRow(result, row, passenger, event.passenger.emplace()); !read)
        return read.Error();
    }
  }
  return events;
}

}  // namespace events
