#include "controllers/passenger.hpp"

#include "controllers/booking_records.hpp"
#include "controllers/idempotent.hpp"

namespace controllers {
namespace {

router::Task MakePassenger(router::Context& ctx, store::WriteTarget db) {
  // A passenger is recorded on a hold as on any open booking: no hold is
  // ever its to settle.
  const auto noPayment = [](store::WriteTarget,
                            models::Passenger&) -> boost::asio::awaitable<failure::Expected<bool>> {
    co_return false;
  };
  return booking_records::Create<models::Passenger>(
      ctx, db, [](models::Passenger&) {}, noPayment);
}

}  // namespace

router::Task CreatePassenger(router::Context& ctx) {
  return OncePerKey(ctx, "POST /passengers/", booking_records::KeyCallerOf(ctx), MakePassenger);
}

router::Task GetAllPassengers(router::Context& ctx) {
  return booking_records::List<models::Passenger>(ctx);
}

}  // namespace controllers
