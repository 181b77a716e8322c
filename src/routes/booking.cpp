/*
 * Registers the booking routes behind the bearer guard. Use comes before the registrations because
 * a guard covers only routes added after it. The "/" pattern keeps its slash, giving "/bookings/".
 */
#include "controllers/booking.hpp"
#include "controllers/booking_events.hpp"
#include "middleware/jwt.hpp"
#include "routes/routes.hpp"

namespace routes {

void BookingRoutes(router::Router& r) {
  router::Group bookings = r.Root().NewGroup("/bookings");
  bookings.Use(middleware::JWTAuthMiddleware());
  bookings.POST("/", ROUTER_HANDLER(controllers::CreateBooking));
  bookings.GET("/", ROUTER_HANDLER(controllers::GetAllBookings));
  bookings.GET("/:id", ROUTER_HANDLER(controllers::GetBookingByID));
  bookings.DELETE("/:id", ROUTER_HANDLER(controllers::CancelBooking));
  bookings.GET("/:id/events", ROUTER_HANDLER(controllers::GetBookingEvents));
}

}  // namespace routes
