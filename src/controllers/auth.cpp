#include "controllers/auth.hpp"

#include "app/state.hpp"
#include "binding/bind.hpp"
#include "controllers/answers.hpp"
#include "crypto/bcrypt.hpp"
#include "models/models.hpp"
#include "store/store.hpp"
#include "token/shared_secret.hpp"

namespace controllers {
namespace {

void HashingFailed(router::Context& ctx) {
  ctx.JSON(500, router::ErrorBody("Error hashing password"));
}

void Unauthorized(router::Context& ctx, std::string text) {
  ctx.JSON(401, router::ErrorBody(std::move(text)));
}

}  // namespace

router::Task Signup(router::Context& ctx) {
  models::User user;
  if (auto failure = binding::Bind(ctx.Body(), user)) co_return BadRequest(ctx, *failure);
  // Refused before it takes a place in the hashing queue.
  if (user.Password.size() > crypto::kBcryptMaxPasswordBytes) co_return HashingFailed(ctx);

  // Jobs are named, not temporaries of the co_await: g++ 12 destroys those twice.
  auto hash = [password = std::move(user.Password)] { return crypto::HashPassword(password); };
  const auto hashed = co_await app::Cpu().Run(std::move(hash));
  if (!hashed) co_return Busy(ctx);
  if (!*hashed) co_return HashingFailed(ctx);
  user.Password = **hashed;

  if (auto error = co_await store::Create(user)) {
    if (error->IsUniqueViolation()) {
      co_return ctx.JSON(409, router::ErrorBody("Email already registered"));
    }
    co_return Failed(ctx, *error);
  }
  ctx.JSON(200, router::MessageBody("Signup successful"));
}

router::Task Login(router::Context& ctx) {
  models::LoginInput input;
  if (auto failure = binding::Bind(ctx.Body(), input)) co_return BadRequest(ctx, *failure);

  models::User user;
  // Braced lists inside a co_await trip g++ 12: the values get a name first.
  store::BoundList byEmail{store::BindValue(input.Email)};
  if (auto error = co_await store::FirstMatch(user, "email = ?", std::move(byEmail))) {
    if (error->NamesNoRecord()) co_return Unauthorized(ctx, "Invalid email");
    co_return Failed(ctx, *error);
  }

  auto check = [stored = std::move(user.Password), password = std::move(input.Password)] {
    return crypto::CheckPassword(stored, password);
  };
  const auto matches = co_await app::Cpu().Run(std::move(check));
  if (!matches) co_return Busy(ctx);
  if (!*matches) co_return Unauthorized(ctx, "Invalid password");

  const std::optional<std::string> token = utils::GenerateJWT(user.ID);
  if (!token) co_return ctx.JSON(500, router::ErrorBody("Could not generate token"));
  router::H body;
  body.emplace("token", *token);
  ctx.JSON(200, body);
}

}  // namespace controllers
