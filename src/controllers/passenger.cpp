#include "controllers/passenger.hpp"

#include "controllers/booking_records.hpp"
#include "controllers/idempotent.hpp"

namespace controllers {
namespace {

router::Task MakePassenger(router::Context& ctx, store::WriteTarget db) {
  return booking_records::Create<models::Passenger>(ctx, db, [](models::Passenger&) {});
}

}  // namespace

router::Task CreatePassenger(router::Context& ctx) {
  return OncePerKey(ctx, "POST /passengers/", booking_records::KeyCallerOf(ctx), MakePassenger);
}

router::Task GetAllPassengers(router::Context& ctx) {
  return booking_records::List<models::Passenger>(ctx);
}

}  // namespace controllers
