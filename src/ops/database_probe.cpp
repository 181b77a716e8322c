#include "ops/database_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/models.hpp"
#include "store/pool.hpp"
#include "store/sqlstate.hpp"
#include "store/table.hpp"

namespace ops {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kUnreachable = "database unreachable";

// Shared by the waiting probe and the round trip, which may outlive it.
struct ProbeState {
  explicit ProbeState(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool done = false;
  std::string problem{kUnreachable};
};

// The tables the service works on.
const std::vector<std::string_view>& ServedTables() {
  static const std::vector<std::string_view> tables = {
      store::LayoutOf<models::User>().table, store::LayoutOf<models::Flight>().table,
      store::LayoutOf<models::Booking>().table, store::LayoutOf<models::Passenger>().table,
      store::LayoutOf<models::Transaction>().table};
  return tables;
}

// Each table read in one round trip: a table renamed, dropped or no longer
// granted fails its own statement.
const std::vector<std::string>& TableReads() {
  static const std::vector<std::string> reads = [] {
    std::vector<std::string> texts;
    for (const std::string_view table : ServedTables()) {
      texts.push_back(fmt::format("SELECT FROM {} LIMIT 0", store::sql::Quote(table)));
    }
    return texts;
  }();
  return reads;
}

asio::awaitable<std::string> ReadEveryTable(store::Pool& pool) {
  failure::Expected<store::Lease> lease = co_await pool.Acquire(store::Purpose::Read);
  if (!lease) co_return std::string(kUnreachable);
  std::vector<store::Statement> reads;
  for (const std::string& text : TableReads()) reads.push_back({text, {}, true});
  const std::vector<store::Result> results = co_await (*lease)->ExecuteBatch(reads);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (store::ResultOk(results[i].get())) continue;
    // A server going away (or a pooler in front of one that is down) fails
    // the statement too; that is not the table's fault.
    if (store::IsOutageState(store::SqlState(results[i].get()))) {
      co_return std::string(kUnreachable);
    }
    co_return fmt::format("table {} is not readable", ServedTables()[i]);
  }
  if (results.size() < reads.size()) co_return std::string(kUnreachable);
  co_return std::string();
}

asio::awaitable<void> RoundTrip(store::Pool& pool, std::shared_ptr<ProbeState> state) {
  std::string problem(kUnreachable);
  try {
    problem = co_await ReadEveryTable(pool);
  } catch (const std::exception&) {
    // a probe reports, it never takes the loop down
  }
  state->problem = std::move(problem);
  state->done = true;
  state->timer.cancel();
}

}  // namespace

asio::awaitable<std::string> DatabaseProblem(store::Pool& pool, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ProbeState>(executor);
  state->timer.expires_after(limit);
  asio::co_spawn(executor, RoundTrip(pool, state), asio::detached);
  if (!state->done) {
    boost::system::error_code ignored;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return state->done ? state->problem : std::string(kUnreachable);
}

}  // namespace ops
