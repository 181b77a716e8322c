#include "controllers/passenger.hpp"

#include "controllers/booking_records.hpp"

namespace controllers {

router::Task CreatePassenger(router::Context& ctx) {
  return booking_records::Create<models::Passenger>(ctx, [](models::Passenger&) {});
}

router::Task GetAllPassengers(router::Context& ctx) {
  return booking_records::List<models::Passenger>(ctx);
}

}  // namespace controllers
