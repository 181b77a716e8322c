#include <cstdlib>

#include <fmt/format.h>

#include "app/loop_plan.hpp"
#include "app/state.hpp"
#include "config/db.hpp"
#include "config/mode.hpp"
#include "config/settings.hpp"
#include "console/console.hpp"
#include "diag/stack_listing.hpp"
#include "host/usable_cpus.hpp"
#include "http/server.hpp"
#include "models/models.hpp"
#include "ops/routes.hpp"
#include "router/default_router.hpp"
#include "routes/routes.hpp"
#include "service/health.hpp"
#include "store/migrate.hpp"
#include "store/startup.hpp"
#include "token/shared_secret.hpp"

namespace {

constexpr unsigned short kPort = 8080;

config::Mode ReadRunMode() {
  const char* value = std::getenv(config::kModeVariable);
  const auto mode = config::ParseMode(value);
  if (!mode) {
    console::WriteErr(fmt::format(
        "{} has an unknown value \"{}\": the accepted values are \"debug\", \"release\" and "
        "\"test\"\n",
        config::kModeVariable, value));
    std::exit(2);
  }
  return *mode;
}

}  // namespace

int main() {
  const bool verbose = config::IsVerbose(ReadRunMode());
  const auto router = router::NewDefaultRouter(verbose);
  config::ConnectDatabase();
  const store::Expected<> migrated = store::RunAtStartup(*config::DirectDB, [](store::Pool& pool) {
    return store::Migrate<models::User, models::Flight, models::Booking, models::Passenger,
                          models::Transaction, models::IdempotencyKey, models::LoginFailure>(pool);
  });
  if (!migrated) console::Fatal("Failed to migrate database: " + migrated.Error().text);

  router->Root().GET("/", ROUTER_HANDLER(service::Health));
  routes::AuthRoutes(*router);
  routes::FlightRoutes(*router);
  routes::BookingRoutes(*router);
  routes::PassengerRoutes(*router);
  routes::TransactionRoutes(*router);
  ops::OpsRoutes(*router);

  const config::Settings settings = config::ReadSettings();
  const app::LoopPlan plan =
      app::PlanLoops(host::UsableCpus(), settings.eventLoops, settings.dbPoolSize);
  console::WriteOut(plan.Describe());
  app::State state(plan, *config::DB, utils::JWTSecret,
                   {.keyLifetime = settings.keyLifetime,
                    .authLimits = settings.authLimits,
                    .standby = config::StandbyDB,
                    .maxStandbyLag = settings.readMaxLag});
  http::Server server(
      *router, plan.loops,
      [&state](std::size_t index, boost::asio::io_context& context,
               const std::atomic<bool>& shuttingDown) {
        return state.EnterLoop(index, context, shuttingDown);
      },
      [&state](std::size_t index) { state.LeaveLoop(index); });
  diag::PrepareStackListing();
  router::NoticeServing(router->Notices(), fmt::format(":{}", kPort));
  if (const auto error = server.Run(kPort)) router->Notices().PrintError("[ERROR] " + *error);
  state.LoopsStopped();
  return 0;
}
