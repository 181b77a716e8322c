#include <utility>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "models/json.hpp"
#include "router/context.hpp"
#include "sample_flights.hpp"

namespace {

// The body of GET /flights/ for a catalogue of that many flights, written the
// way a handler writes it (router::WriteJson over the list).
void WriteFlightList(benchmark::State& state) {
  const std::vector<models::Flight> flights =
      bench::SampleFlights(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    std::string body;
    json::Writer writer(body);
    router::WriteJson(writer, flights);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(WriteFlightList)->Arg(1000)->Arg(100)->Unit(benchmark::kMicrosecond);

// The same into one buffer kept across iterations: the writer's own cost,
// without growing a fresh string (for 1000 flights a fresh 280 kB body is
// mostly realloc copies and page faults).
void WriteFlightListReusingBuffer(benchmark::State& state) {
  const std::vector<models::Flight> flights =
      bench::SampleFlights(static_cast<std::size_t>(state.range(0)));
  std::string body;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    body.clear();
    json::Writer writer(body);
    router::WriteJson(writer, flights);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(WriteFlightListReusingBuffer)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The body of GET /flights/:id.
void WriteOneFlight(benchmark::State& state) {
  const models::Flight flight = bench::SampleFlights(1).front();
  std::size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    std::string body;
    json::Writer writer(body);
    models::WriteJson(writer, flight);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(WriteOneFlight)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
