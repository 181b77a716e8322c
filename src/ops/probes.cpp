#include "ops/probes.hpp"

#include <chrono>
#include <string>

#include "ops/database_probe.hpp"
#include "store/standby/standby.hpp"

namespace ops {
namespace {

constexpr std::chrono::milliseconds kDatabaseLimit{1000};

// Plain functions for g++ 12 (docs/ARCHITECTURE.md, "Coroutines and g++ 12").
// With a standby configured the answer says where catalogue reads go now;
// the standby's state never fails readiness.
void AnswerStatus(router::Context& ctx, int status, const char* text, const char* error) {
  router::H body{{"status", text}};
  if (error != nullptr) body.emplace("error", error);
  const runtime::LoopServices& services = ctx.Services();
  if (services.standby != nullptr && services.standbyHealth != nullptr) {
    body.emplace("reads", services.standbyHealth->Usable() ? "standby" : "primary");
  }
  ctx.JSON(status, body);
}

}  // namespace

router::Task Liveness(router::Context& ctx) {
  AnswerStatus(ctx, 200, "ok", nullptr);
  co_return;
}

router::Task Readiness(router::Context& ctx) {
  // A draining instance should leave the load balancer's rotation at once.
  const runtime::LoopServices& services = ctx.Services();
  if (services.Draining()) {
    AnswerStatus(ctx, 503, "unavailable", "shutting down");
    co_return;
  }
  const std::string problem = co_await DatabaseProblem(services.DB(), kDatabaseLimit);
  if (problem.empty()) {
    AnswerStatus(ctx, 200, "ready", nullptr);
  } else {
    AnswerStatus(ctx, 503, "unavailable", problem.c_str());
  }
}

}  // namespace ops
