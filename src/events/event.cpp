/*
 * Writes one Event as a JSON object, with every key followed at once by its value or by a nested
 * writer's output, and calls the models' writers for the booking and any attached record.
 */
#include "events/event.hpp"

#include <fmt/format.h>

#include "models/json.hpp"

namespace events {

std::string PublicId(std::uint64_t id) { return fmt::format("evt_{}", id); }

void WriteJson(json::Writer& writer, const Event& event) {
  writer.StartObject();
  writer.Key("id");
  writer.String(PublicId(event.id));
  writer.Key("type");
  writer.String(event.type);
  writer.Key("timestamp");
  writer.Time(event.at);
  writer.Key("data");
  writer.StartObject();
  writer.Key("booking_id");
  writer.Uint(event.bookingId);
  writer.Key("version");
  writer.Uint(event.version);
  writer.Key("booking");
  models::WriteJson(writer, event.booking);
  // An event without a record gets no key for it, rather than a null.
  if (event.transaction) {
    writer.Key("transaction");
    models::WriteJson(writer, *event.transaction);
  }
  if (event.passenger) {
    writer.Key("passenger");
    models::WriteJson(writer, *event.passenger);
  }
  writer.EndObject();
  writer.EndObject();
}

}  // namespace events
