// Drives store::FirstByKey<models::Flight> from many coroutines at once, on
// event loops set up the way the server sets up its own (service::PlanLoops: one
// io_context per usable CPU, each with its share of the pool), and prints
// statements per second.
//
//   store_bench [clients] [seconds] [ids]
//
// The connection comes from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME
// and DB_POOL_SIZE (and EVENT_LOOPS) in the environment; the flights table must hold ids 1..ids.
#include <utility>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "host/usable_cpus.hpp"
#include "models/flight.hpp"
#include "service/loop_plan.hpp"
#include "store/database.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// Statements that start before `start` only open and warm the connections.
struct Window {
  Clock::time_point start;
  Clock::time_point end;
};

struct Options {
  std::size_t clients = 16;
  int seconds = 10;
  std::uint64_t ids = 1000;
};

// What one loop's clients saw; only that loop's thread writes it.
struct Tally {
  std::vector<double> latenciesMs;
  std::uint64_t errors = 0;
};

std::size_t Argument(int argc, char** argv, int index, std::size_t fallback) {
  return argc > index ? std::strtoull(argv[index], nullptr, 10) : fallback;
}

asio::awaitable<void> Client(store::Pool& pool, Window window, std::uint64_t ids, unsigned seed,
                             Tally& tally) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::uint64_t> pick(1, ids);
  for (;;) {
    const auto started = Clock::now();
    if (started >= window.end) co_return;
    // The text form, as a path parameter reaches the store.
    const std::string key = std::to_string(pick(random));
    const auto flight = co_await store::FirstByKey<models::Flight>(pool, key);
    if (started < window.start) continue;
    if (!flight) {
      ++tally.errors;
    } else {
      tally.latenciesMs.push_back(Milliseconds(Clock::now() - started).count());
    }
  }
}

void RunLoop(const store::Database& database, std::size_t poolShare, std::size_t clients,
             unsigned firstSeed, const Options& options, Window window, Tally& tally) {
  std::unique_ptr<store::Pool> pool;  // outlives the context, whose sockets it holds
  asio::io_context context{1};
  pool = database.OpenPool(context.get_executor(), poolShare);
  const store::PoolCloser closer(*pool);
  // The pool watches its idle connections, so the loop never runs dry: it
  // stops when the last client is done.
  std::size_t running = clients;
  auto done = [&](const std::exception_ptr& /*failure*/) {
    if (--running == 0) context.stop();
  };
  for (std::size_t i = 0; i < clients; ++i) {
    asio::co_spawn(context,
                   Client(*pool, window, options.ids, firstSeed + static_cast<unsigned>(i), tally),
                   done);
  }
  context.run();
}

// Prints the figures; false when no statement succeeded at all.
bool Report(std::vector<Tally>& tallies, const Options& options, std::size_t loops,
            std::size_t poolSize) {
  std::vector<double> latencies;
  std::uint64_t errors = 0;
  for (Tally& tally : tallies) {
    latencies.insert(latencies.end(), tally.latenciesMs.begin(), tally.latenciesMs.end());
    errors += tally.errors;
  }
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (const double latency : latencies) sum += latency;
  const auto percentile = [&](double p) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * latencies.size()))];
  };
  fmt::print("clients={} loops={} pool={} seconds={}\n", options.clients, loops, poolSize,
             options.seconds);
  fmt::print("statements={} errors={}\n", latencies.size(), errors);
  fmt::print("statements/s={:.1f}\n", static_cast<double>(latencies.size()) / options.seconds);
  fmt::print("latency_avg_ms={:.3f} latency_p50_ms={:.3f} latency_p99_ms={:.3f}\n",
             latencies.empty() ? 0.0 : sum / static_cast<double>(latencies.size()),
             percentile(0.50), percentile(0.99));
  return !latencies.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.clients = std::max<std::size_t>(1, Argument(argc, argv, 1, options.clients));
  options.seconds = static_cast<int>(std::max<std::size_t>(1, Argument(argc, argv, 2, 10)));
  options.ids = std::max<std::size_t>(1, Argument(argc, argv, 3, options.ids));

  const config::Settings settings = config::ReadSettings();
  store::Database database;
  database.Configure(config::ConnectionSettingsFor(settings));

  const service::LoopPlan plan =
      service::PlanLoops(host::UsableCpus(), settings.eventLoops, settings.dbPoolSize);
  const std::size_t loops = plan.loops;
  const auto start = Clock::now() + std::chrono::seconds(1);
  const Window window{start, start + std::chrono::seconds(options.seconds)};

  std::vector<Tally> tallies(loops);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < loops; ++i) {
    const std::size_t clients = options.clients / loops + (i < options.clients % loops ? 1 : 0);
    threads.emplace_back(RunLoop, std::cref(database), plan.ShareOf(i), clients,
                         static_cast<unsigned>(i * 1000 + 1), std::cref(options), window,
                         std::ref(tallies[i]));
  }
  for (std::thread& thread : threads) thread.join();
  return Report(tallies, options, loops, plan.connections) ? 0 : 1;
}
