#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/writer.hpp"
#include "models/booking_with_hold.hpp"
#include "models/passenger.hpp"
#include "models/transaction.hpp"

// One entry of a booking's history, as the event log stores it and as the
// history route and the webhooks send it.
namespace events {

struct Event {
  std::uint64_t id = 0;
  std::string type;  // booking.created, payment.recorded, ...
  std::uint64_t bookingId = 0;
  std::uint64_t version = 0;  // 1, 2, 3, ... per booking, in commit order
  wallclock::Timestamp at;
  // As the change committed it, with its hold's terms while held or once expired.
  models::BookingWithHold booking;
  std::optional<models::Transaction> transaction;
  std::optional<models::Passenger> passenger;
};

// The event's id as receivers see it: a text unique to the event.
std::string PublicId(std::uint64_t id);

// {"id":"evt_1","type":"...","timestamp":"...","data":{"booking_id":...,
// "version":...,"booking":{...}}}, with "transaction" or "passenger" in
// `data` for those kinds. The booking and the record are written by their
// own writers, as GET /bookings/:id and the lists write them.
void WriteJson(json::Writer& writer, const Event& event);

}  // namespace events
