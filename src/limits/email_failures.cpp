/*
 * Hashes one address when constructed and hands that hash, not the text, to the store's
 * coroutines. A login asks LockedOut first and then calls Record or Forget; the order matters
 * because LockedOut sets the flag without which Forget writes nothing.
 */
#include "limits/email_failures.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"
#include "limits/auth_limits.hpp"
#include "store/login_failures.hpp"

namespace limits {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::seconds kWindow = kLoginFailureWindow;

}  // namespace

EmailFailures::EmailFailures(store::Pool& pool, std::uint32_t limit, std::string_view email)
    : pool_(pool), limit_(limit), hash_(limit == 0 ? std::string() : crypto::Sha256Hex(email)) {}

asio::awaitable<failure::Expected<std::optional<std::chrono::seconds>>> EmailFailures::LockedOut() {
  using Wait = std::optional<std::chrono::seconds>;
  if (limit_ == 0) co_return Wait();
  const auto recent = co_await store::RecentLoginFailures(pool_, hash_, kWindow);
  if (!recent) co_return recent.Error();
  if (!*recent) co_return Wait();
  // Set below the limit too: two failures under a limit of five still have to be cleared by a
  // success.
  seen_ = true;
  if ((*recent)->count < limit_) co_return Wait();
  // A refusal names at least one second: a count of 5 at a limit of 5 with 0 s left gives 1 s.
  co_return Wait(std::max((*recent)->untilWindowEnds, std::chrono::seconds(1)));
}

asio::awaitable<failure::Expected<>> EmailFailures::Record() {
  if (limit_ == 0) co_return failure::Expected<>();
  co_return co_await store::RecordLoginFailure(pool_, hash_, kWindow);
}

asio::awaitable<failure::Expected<>> EmailFailures::Forget() {
  if (limit_ == 0 || !seen_) co_return failure::Expected<>();
  co_return co_await store::ForgetLoginFailures(pool_, hash_);
}

}  // namespace limits
