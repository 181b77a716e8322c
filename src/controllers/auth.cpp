#include "controllers/auth.hpp"

#include <chrono>

#include "binding/bind.hpp"
#include "controllers/answers.hpp"
#include "controllers/auth_limit_checks.hpp"
#include "crypto/bcrypt.hpp"
#include "models/models.hpp"
#include "operators/addresses.hpp"
#include "store/queries.hpp"
#include "store/store.hpp"
#include "utils/jwt.hpp"
#include "work/cpu_pool.hpp"

namespace controllers {
namespace {

constexpr FailureTexts kHashing{.fault = "Error hashing password"};
constexpr FailureTexts kSignup{.conflict = "Email already registered"};
constexpr FailureTexts kLogin{.notFound = "Invalid email", .notFoundStatus = 401};

// The ID of the user `input` names when its password matches; none when it
// does not.
boost::asio::awaitable<failure::Expected<std::optional<std::uint64_t>>> CheckedUserId(
    const runtime::LoopServices& services, models::LoginInput input) {
  failure::Expected<models::User> user = co_await store::UserByEmail(services.DB(), input.Email);
  if (!user) co_return user.Error();
  auto check = [stored = std::move(user->Password), password = std::move(input.Password)] {
    return crypto::CheckPassword(stored, password);
  };
  const failure::Expected<bool> matches = co_await services.Cpu().Run(std::move(check));
  if (!matches) co_return matches.Error();
  if (!*matches) co_return std::optional<std::uint64_t>();
  co_return std::optional<std::uint64_t>(user->ID);
}

}  // namespace

router::Task Signup(router::Context& ctx) {
  if (RefusedOverRate(ctx)) co_return;
  models::User user;
  if (auto bound = binding::Bind(ctx.Body(), user); !bound) co_return Fail(ctx, bound.Error());
  // Sign-up proves no one owns an address: an operator's, taken here, would
  // give whoever took it the catalogue.
  if (const operators::Addresses* listed = ctx.Services().features.operatorEmails;
      listed != nullptr && listed->Listed(user.Email)) {
    co_return Fail(ctx, failure::Forbidden("sign-up with an operator's address"));
  }
  // Refused before it takes a place in the hashing queue.
  if (user.Password.size() > crypto::kBcryptMaxPasswordBytes) {
    co_return Fail(ctx, failure::Fault("password longer than bcrypt reads"), kHashing);
  }

  // Jobs are named for g++ 12 (docs/ARCHITECTURE.md, "Coroutines and g++ 12").
  auto hash = [password = std::move(user.Password)] { return crypto::HashPassword(password); };
  failure::Expected<std::string> hashed = co_await ctx.Services().Cpu().Run(std::move(hash));
  if (!hashed) co_return Fail(ctx, hashed.Error(), kHashing);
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
  const auto refused = co_await failures.TakeSlot();
  if (!refused) co_return Fail(ctx, refused.Error());
  if (*refused) co_return TooManyRequests(ctx, **refused);

  const failure::Expected<std::optional<std::uint64_t>> userId =
      co_await CheckedUserId(services, std::move(input));
  if (!userId) {
    // An unknown address keeps its slot as a wrong password does: the answers
    // differ, the limit does not. Any other failure checked no password.
    if (!userId.Error().NamesNoRecord()) co_await failures.GiveSlotBack();
    co_return Fail(ctx, userId.Error(), kLogin);
  }
  if (!*userId) co_return ctx.JSON(401, router::ErrorBody("Invalid password"));
  if (auto forgotten = co_await failures.Forget(); !forgotten) {
    co_return Fail(ctx, forgotten.Error());
  }

  const std::optional<std::string> token =
      utils::GenerateJWT(**userId, services.features.JWTSecret, std::chrono::system_clock::now());
  if (!token) co_return ctx.JSON(500, router::ErrorBody("Could not generate token"));
  router::H body;
  body.emplace("token", *token);
  ctx.JSON(200, body);
}

}  // namespace controllers
