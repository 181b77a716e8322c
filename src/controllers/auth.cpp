/*
 * Handles sign-up and login as coroutines that answer through the context. Both take from the rate
 * allowance first, then bind the body, and run the bcrypt work as jobs on the CPU pool, awaiting
 * the result. Login also asks the per-email failure count before looking up the user, and updates
 * it after each wrong password or unknown address. Each refusal writes its answer and returns at
 * once, so a request gets one answer.
 */
#include "controllers/auth.hpp"

#include <chrono>

#include "binding/bind.hpp"
#include "controllers/answers.hpp"
#include "controllers/auth_limits.hpp"
#include "crypto/bcrypt.hpp"
#include "models/models.hpp"
#include "store/queries.hpp"
#include "store/store.hpp"
#include "token/issue.hpp"
#include "work/cpu_pool.hpp"

namespace controllers {
namespace {

constexpr FailureTexts kHashing{.fault = "Error hashing password"};
constexpr FailureTexts kSignup{.conflict = "Email already registered"};
constexpr FailureTexts kLogin{.notFound = "Invalid email", .notFoundStatus = 401};

}  // namespace

router::Task Signup(router::Context& ctx) {
  // On true the 429 has already been written, so nothing more may be sent.
  if (RefusedOverRate(ctx)) co_return;
  models::User user;
  if (auto bound = binding::Bind(ctx.Body(), user); !bound) co_return Fail(ctx, bound.Error());
  // Refused before it takes a place in the hashing queue.
  if (user.Password.size() > crypto::kBcryptMaxPasswordBytes) {
    co_return Fail(ctx, failure::Fault("password longer than bcrypt reads"), kHashing);
  }

  // Jobs are named for g++ 12 (docs/ARCHITECTURE.md, "Coroutines and g++ 12").
  auto hash = [password = std::move(user.Password)] { return crypto::HashPassword(password); };
  failure::Expected<std::string> hashed = co_await ctx.Services().Cpu().Run(std::move(hash));
  if (!hashed) co_return Fail(ctx, hashed.Error(), kHashing);
  // The plain password was moved into the job; the hash has to take its place before Create
  // receives the user.
  user.Password = std::move(*hashed);

  store::Pool& db = ctx.Services().DB();
  if (auto created = co_await store::Create(db, user); !created) {
    co_return Fail(ctx, created.Error(), kSignup);
  }
  ctx.JSON(200, router::MessageBody("Signup successful"));
}

router::Task Login(router::Context& ctx) {
  if (RefusedOverRate(ctx)) co_return;
  models::LoginInput input;
  if (auto bound = binding::Bind(ctx.Body(), input); !bound) co_return Fail(ctx, bound.Error());

  const runtime::LoopServices& services = ctx.Services();
  limits::EmailFailures failures = FailuresOf(ctx, input.Email);
  // Two layers: the outer one tells whether the count could be read, the inner one is set only
  // during a lockout and holds the wait. Checking here spares a locked-out address the user lookup
  // and the bcrypt work.
  const auto lockedOut = co_await failures.LockedOut();
  if (!lockedOut) co_return Fail(ctx, lockedOut.Error());
  if (*lockedOut) co_return TooManyRequests(ctx, **lockedOut);

  store::Expected<models::User> user = co_await store::UserByEmail(services.DB(), input.Email);
  if (!user) {
    // An unknown address counts as a wrong password does: the answers differ,
    // the limit does not.
    if (user.Error().NamesNoRecord()) {
      // Recorded before answering: if the count cannot be updated, the client gets that failure
      // instead of the 401.
      if (auto recorded = co_await failures.Record(); !recorded) {
        co_return Fail(ctx, recorded.Error());
      }
    }
    co_return Fail(ctx, user.Error(), kLogin);
  }

  // The job owns both strings, so it refers to nothing in this coroutine. user->ID is not moved
  // and is still read for the token.
  auto check = [stored = std::move(user->Password), password = std::move(input.Password)] {
    return crypto::CheckPassword(stored, password);
  };
  const failure::Expected<bool> matches = co_await services.Cpu().Run(std::move(check));
  if (!matches) co_return Fail(ctx, matches.Error());
  // An error above means the check did not run to a result; false here means a wrong password, and
  // only that is counted.
  if (!*matches) {
    if (auto recorded = co_await failures.Record(); !recorded) {
      co_return Fail(ctx, recorded.Error());
    }
    co_return ctx.JSON(401, router::ErrorBody("Invalid password"));
  }
  // Comes before the token is made, so a login whose count cannot be cleared gets no token.
  if (auto forgotten = co_await failures.Forget(); !forgotten) {
    co_return Fail(ctx, forgotten.Error());
  }

  const std::optional<std::string> token =
      token::GenerateJWT(user->ID, services.JWTSecret, std::chrono::system_clock::now());
  if (!token) co_return ctx.JSON(500, router::ErrorBody("Could not generate token"));
  router::H body;
  body.emplace("token", *token);
  ctx.JSON(200, body);
}

}  // namespace controllers
