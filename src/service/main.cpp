#include <malloc.h>

#include <cstdlib>

#include <fmt/format.h>

#include "config/db.hpp"
#include "config/mode.hpp"
#include "config/settings.hpp"
#include "console/console.hpp"
#include "diag/stack_listing.hpp"
#include "host/usable_cpus.hpp"
#include "http/server.hpp"
#include "models/models.hpp"
#include "operators/lookup.hpp"
#include "ops/routes.hpp"
#include "router/default_router.hpp"
#include "routes/routes.hpp"
#include "service/health.hpp"
#include "service/loop_plan.hpp"
#include "service/state.hpp"
#include "store/schema/migrate.hpp"
#include "store/startup.hpp"
#include "utils/jwt.hpp"
#include "webhooks/deliveries.hpp"
#include "webhooks/sender.hpp"
#include "webhooks/webhooks.hpp"

namespace {

constexpr unsigned short kPort = 8080;

// glibc serves a large block from a thread's arena once one as large has been
// freed (its mmap threshold rises to the largest block freed, up to 32 MiB),
// and an arena keeps what is freed inside it: request bodies that came and
// went on one loop would stay resident there while the other loops allocate
// theirs, and the process would hold more than the bound on body memory.
// With the threshold fixed, every block past it is mapped on its own and goes
// back to the system when it is freed.
constexpr int kMmapThresholdBytes = 128 * 1024;

void MapLargeBlocksApart() { mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes); }

// An unknown mode ends the process with status 2 before the router or the database is touched, so
// a mistyped value cannot start the service in another mode.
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

// The instance's WEBHOOK_URLS become the endpoints every commit from now on
// gives a delivery to; the deliveries, with the TLS settings they use.
std::unique_ptr<webhooks::Webhooks> StartWebhooks(const webhooks::Settings& settings) {
  std::vector<std::string> digests;
  digests.reserve(settings.endpoints.size());
  for (const webhooks::Endpoint& endpoint : settings.endpoints) digests.push_back(endpoint.digest);
  const failure::Expected<> registered = store::RunAtStartup(
      *config::DB,
      [&digests](store::Pool& pool) { return webhooks::RegisterEndpoints(pool, digests); });
  if (!registered) console::Fatal("Failed to register the webhooks: " + registered.Error().text);
  auto tls = webhooks::ClientTls(settings.caFile);
  if (!tls) console::Fatal(tls.Error().text);
  return std::make_unique<webhooks::Webhooks>(settings, std::move(*tls));
}

void ReportOperatorsWithoutAccount(const operators::Addresses& emails) {
  if (!emails.Any()) return;
  const failure::Expected<> reported =
      store::RunAtStartup(*config::DB, [&emails](store::Pool& pool) {
        return operators::ReportOperatorsWithoutAccount(pool, emails);
      });
  if (!reported) console::Fatal("Failed to look up the operators: " + reported.Error().text);
}

}  // namespace

int main() {
  MapLargeBlocksApart();
  const bool verbose = config::IsVerbose(ReadRunMode());
  const auto router = router::NewDefaultRouter(verbose);
  config::ConnectDatabase();
  const failure::Expected<> migrated =
      store::RunAtStartup(*config::DirectDB, [](store::Pool& pool) {
        return store::Migrate<models::User, models::Flight, models::Booking, models::Passenger,
                              models::Transaction, models::IdempotencyKey, models::LoginFailure,
                              models::BookingHold, models::BookingWithHold>(pool);
      });
  if (!migrated) console::Fatal("Failed to migrate database: " + migrated.Error().text);
  const config::Settings settings = config::ReadSettings();
  ReportOperatorsWithoutAccount(settings.operatorEmails);
  const std::unique_ptr<webhooks::Webhooks> deliveries = StartWebhooks(settings.webhooks);

  router->Root().GET("/", ROUTER_HANDLER(service::Health));
  routes::AuthRoutes(*router);
  const routes::Access access{.operators = settings.operatorEmails.Any(),
                              .privateRecords = settings.privateRecords};
  routes::FlightRoutes(*router, access);
  routes::BookingRoutes(*router);
  routes::PassengerRoutes(*router, access);
  routes::TransactionRoutes(*router, access);
  ops::OpsRoutes(*router);

  const service::LoopPlan plan =
      service::PlanLoops(host::UsableCpus(), settings.eventLoops, settings.dbPoolSize);
  console::WriteOut(plan.Describe());
  service::State state(plan, *config::DB, utils::JWTSecret,
                       {.keyLifetime = settings.keyLifetime,
                        .authLimits = settings.authLimits,
                        .standby = config::StandbyDB,
                        .maxStandbyLag = settings.readMaxLag,
                        .operatorEmails = settings.operatorEmails,
                        .privateRecords = settings.privateRecords,
                        .webhooks = deliveries.get(),
                        .holdLength = settings.holdLength,
                        .holdsPerUser = settings.holdsPerUser,
                        .sweepHolds = settings.sweepHolds});
  http::BodyMemory bodyMemory(settings.requestBodyMemory);
  http::Server server(
      *router, plan.loops, settings.sendTimeout, bodyMemory,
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
