/*
 * Assembles a ready router and prints the start-up notices; one NoticeLog carries the verbosity
 * both to the notices printed here and to those the router prints later.
 */
#include "router/default_router.hpp"

#include <fmt/format.h>

#include "config/mode.hpp"
#include "router/middleware.hpp"

namespace router {

std::unique_ptr<Router> NewDefaultRouter(bool verbose) {
  const NoticeLog notices(verbose);
  notices.Print(
      "[WARNING] The router was created with the request logger and the panic recovery already "
      "attached.\n\n");
  notices.Print(
      fmt::format("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                  " - using env:\texport {}=release\n"
                  " - using code:\trouter::SetMode(router::Mode::Release)\n\n",
                  config::kModeVariable));
  auto router = std::make_unique<Router>(notices);
  // Order matters: the logger wraps the recovery, so an exception from a handler is already a 500
  // when control returns to the logger. Swapped, the exception would skip the log line.
  router->Use(Logger());
  router->Use(Recovery(verbose));
  return router;
}

void NoticeServing(const NoticeLog& notices, std::string_view address) {
  notices.Print(
      "[WARNING] You trusted all proxies, this is NOT safe. We recommend you to set a value.\n"
      "Please check docs/ARCHITECTURE.md#trusted-proxies for details.");
  notices.Print(fmt::format("Listening and serving HTTP on {}", address));
}

}  // namespace router
