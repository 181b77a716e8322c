#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

#include "events/event.hpp"
#include "failure/expected.hpp"

// How events are read back from the log: the booking and the record as the
// columns of their own tables (jsonb_populate_record of what the trigger
// stored), so that each is read and written by the code that reads and writes
// that table's rows anywhere else.
namespace events {

// The select list and FROM of an event read: the log as "e", then the
// booking's columns under their own names (its hold's expires_at and
// amount_due among them, as the view of bookings with holds names them), the transaction's and
// passenger's under "t_" and "p_" (see ReadEvents). A query adds its conditions, on "e".
const std::string& EventSelect();
// The same in parts, for a query that reaches the log through a join of its
// own: the select list, and the joins that follow "e".
const std::string& EventColumns();
const std::string& EventJoins();

// The events of a result of a query that selects EventSelect()'s columns,
// in row order.
failure::Expected<std::vector<Event>> ReadEvents(const PGresult* result);

}  // namespace events
