/*
 * Registers the signup and login routes on a group that adds only the /auth prefix.
 */
#include "controllers/auth.hpp"
#include "routes/routes.hpp"

namespace routes {

void AuthRoutes(router::Router& r) {
  router::Group auth = r.Root().NewGroup("/auth");
  auth.POST("/signup", ROUTER_HANDLER(controllers::Signup));
  auth.POST("/login", ROUTER_HANDLER(controllers::Login));
}

}  // namespace routes
