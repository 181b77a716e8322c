#pragma once

#include <array>
#include <string_view>

namespace store {

// The booking event log and the webhook deliveries waiting on it, made by the
// migration after the record tables: tables and indexes when missing,
// functions replaced (their bodies are the log's rules, never an index's),
// triggers when missing.
//
// Every change of a booking, or of a record on it, appends its event in the
// change's own transaction: a constraint trigger on the changed table, deferred
// to the commit, locks the booking's row FOR UPDATE, takes the next version
// of that booking and writes the event, with the booking as it stands at the
// commit, and one pending delivery per registered webhook endpoint. The event
// of a booking just made is version 1 and needs neither the lock nor the
// count: nobody else sees the row before that commit. A change
// without its event or an event without its change cannot commit.
//
// The actor is the transaction-local setting kActorSetting, set where a token
// was checked (store::Transaction::Begin); unset, the event has none.
inline constexpr std::string_view kActorSetting = "flight_booking.actor";

// A table or an index, made when no relation of its name exists.
struct SchemaRelation {
  std::string_view name;
  std::string_view definition;
};

struct SchemaTrigger {
  std::string_view table;
  std::string_view name;
  std::string_view definition;  // the CREATE CONSTRAINT TRIGGER statement
};

extern const std::array<SchemaRelation, 5> kEventLogRelations;
// The first two functions, booking_event_append and booking_event_first, have
// "{hold}" where they read the booking's hold: kHoldSnapshot with the holds'
// table migrated, nothing without.
extern const std::array<std::string_view, 7> kEventLogFunctions;
extern const std::array<SchemaTrigger, 4> kEventLogTriggers;
extern const std::string_view kHoldSnapshot;

}  // namespace store
