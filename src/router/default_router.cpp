#include "router/default_router.hpp"

#include <fmt/format.h>

#include "router/middleware.hpp"
#include "router/mode.hpp"

namespace router {

std::unique_ptr<Router> NewDefaultRouter() {
  Notice(
      "[WARNING] The router was created with the request logger and the panic recovery already "
      "attached.\n\n");
  Notice(
      fmt::format("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                  " - using env:\texport {}=release\n"
                  " - using code:\trouter::SetMode(router::Mode::Release)\n\n",
                  kModeVariable));
  auto router = std::make_unique<Router>();
  router->Use(Logger());
  router->Use(Recovery());
  return router;
}

void NoticeServing(std::string_view address) {
  Notice(
      "[WARNING] You trusted all proxies, this is NOT safe. We recommend you to set a value.\n"
      "Please check docs/ARCHITECTURE.md#trusted-proxies for details.");
  Notice(fmt::format("Listening and serving HTTP on {}", address));
}

}  // namespace router
