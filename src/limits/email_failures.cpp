/*
 * Carries one login through the failure count of its address. TakeSlot keeps the start of the
 * window the login was counted in, and without one the other two calls do nothing. Both clear it
 * before they await, so only the first of them to follow a taken slot reaches the database.
 */
#include "limits/email_failures.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"
#include "limits/auth_limits.hpp"
#include "limits/login_failures.hpp"

namespace limits {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::seconds kWindow = kLoginFailureWindow;

}  // namespace

EmailFailures::EmailFailures(store::Pool& pool, std::uint32_t limit, std::string_view email)
    : pool_(pool), limit_(limit), hash_(limit == 0 ? std::string() : crypto::Sha256Hex(email)) {}

asio::awaitable<failure::Expected<std::optional<std::chrono::seconds>>> EmailFailures::TakeSlot() {
  using Wait = std::optional<std::chrono::seconds>;
  if (limit_ == 0) co_return Wait();
  auto slot = co_await TakeLoginSlot(pool_, hash_, kWindow, limit_);
  if (!slot) co_return slot.Error();
  if (slot->window) {
    window_ = std::move(slot->window);
    co_return Wait();
  }
  // The figure can be zero or negative when the statement's snapshot still held a closed window
  // that another login has just renewed, so a refusal is raised to one second at least.
  co_return Wait(std::max(slot->untilWindowEnds, std::chrono::seconds(1)));
}

asio::awaitable<void> EmailFailures::GiveSlotBack() {
  if (!window_) co_return;
  std::string window = std::move(*window_);
  window_.reset();
  // A failure is logged by the store; the login answers its own.
  static_cast<void>(co_await GiveBackLoginSlot(pool_, hash_, std::move(window)));
}

asio::awaitable<failure::Expected<>> EmailFailures::Forget() {
  if (!window_) co_return failure::Expected<>();
  window_.reset();
  co_return co_await ForgetLoginFailures(pool_, hash_);
}

}  // namespace limits
