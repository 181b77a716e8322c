/*
 * Looks the caller up among the configured operator emails and decides how the handler chain goes
 * on. Both handlers share the lookup and the refusal; they differ in whether a caller who is no
 * operator is stopped or passed on unmarked.
 */
#include "controllers/operator_check.hpp"

#include "controllers/answers.hpp"
#include "controllers/caller.hpp"
#include "operators/lookup.hpp"
#include "router/context.hpp"

namespace controllers {
namespace {

// Whether the guard's caller is an operator.
boost::asio::awaitable<failure::Expected<bool>> CallerIsOperator(router::Context& ctx) {
  const std::uint64_t caller = CallerOf(ctx);
  const runtime::LoopServices& services = ctx.Services();
  // With no email list nobody is an operator and the database is not asked: OnlyOperators then
  // refuses every caller, MarkOperator lets each one through.
  if (services.features.operatorEmails == nullptr) co_return false;
  co_return co_await operators::IsOperator(services.DB(), *services.features.operatorEmails,
                                           caller);
}

void Refuse(router::Context& ctx, const failure::Failure& failure) {
  Fail(ctx, failure);
  ctx.Abort();
}

router::Task OnlyOperators(router::Context& ctx) {
  const failure::Expected<bool> isOperator = co_await CallerIsOperator(ctx);
  if (!isOperator || !*isOperator) {
    Refuse(ctx, isOperator ? failure::Forbidden("not an operator") : isOperator.Error());
    co_return;
  }
  // Set before Next, so that the handlers it runs already see the mark.
  ctx.SetCallerIsOperator();
  co_await ctx.Next();
}

router::Task MarkOperator(router::Context& ctx) {
  const failure::Expected<bool> isOperator = co_await CallerIsOperator(ctx);
  // A failed lookup stops the chain here too, instead of passing for "no operator".
  if (!isOperator) {
    Refuse(ctx, isOperator.Error());
    co_return;
  }
  if (*isOperator) ctx.SetCallerIsOperator();
  co_await ctx.Next();
}

}  // namespace

router::Handler OperatorOnly() { return {"controllers::OperatorOnly", OnlyOperators}; }
router::Handler RecognizeOperator() { return {"controllers::RecognizeOperator", MarkOperator}; }

}  // namespace controllers
