#include "ops/database_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "store/database.hpp"

namespace ops {
namespace asio = boost::asio;
namespace {

// Shared by the waiting probe and the round trip, which may outlive it.
struct ProbeState {
  explicit ProbeState(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool done = false;
  bool ok = false;
};

asio::awaitable<void> RoundTrip(std::shared_ptr<ProbeState> state) {
  bool ok = false;
  try {
    store::StoreError error;
    std::optional<store::Lease> lease =
        co_await store::LocalPool().Acquire(store::Purpose::Read, &error);
    if (lease) {
      const store::ParamValues none{};
      const store::Result result = co_await (*lease)->Execute("SELECT 1", none);
      ok = store::ResultOk(result.get());
    }
  } catch (const std::exception&) {
    ok = false;  // a probe reports, it never takes the loop down
  }
  state->ok = ok;
  state->done = true;
  state->timer.cancel();
}

}  // namespace

asio::awaitable<bool> DatabaseAnswers(std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ProbeState>(executor);
  state->timer.expires_after(limit);
  asio::co_spawn(executor, RoundTrip(state), asio::detached);
  if (!state->done) {
    boost::system::error_code ignored;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return state->done && state->ok;
}

}  // namespace ops
