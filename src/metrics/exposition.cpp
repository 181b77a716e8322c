/*
 * Turns the counters of the event loops into one page of Prometheus text. Merge folds each loop's
 * counters into a running total, and Exposition then passes one string through the writers, which
 * append their metric families in a fixed order, each family led by its HELP and TYPE lines.
 * Requests come from hash maps and are sorted first; statements, repeats, reads and holds are
 * arrays indexed by enum, so their order is already fixed. No lock is taken here, so the totals
 * must not change while they are written.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <map>
#include <tuple>

#include "metrics/record.hpp"

namespace metrics {
namespace {

// Makes a label value fit between double quotes: a backslash or quote gets a backslash in front,
// so a"b becomes a\"b.
std::string Escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      // A raw line break would end the sample line halfway, so it goes out as two characters, a
      // backslash and an n.
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The help text is not escaped, so it must hold no line break or backslash. Call this once for a
// family, before its first sample, however many label sets follow.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// `labels` is empty or ends with a comma, ready for "le".
void WriteHistogram(std::string& out, std::string_view name, const std::string& labels,
                    const Histogram& histogram) {
  // Each le line counts all observations up to its bound, so the ranges are summed on the way:
  // buckets of 2, 3 and 0 print as 2, 5 and 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
    cumulative += histogram.buckets[i];
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"{}\"}} {}\n", name, labels,
                   kLatencyBounds[i], cumulative);
  }
  // The last bucket holds what exceeded the 10 second bound. Observe raises one bucket and the
  // count together, and Add sums both, so this total equals the _count line below.
  cumulative += histogram.buckets.back();
  // No le follows on the _sum and _count lines, so the closing comma is cut.
  const std::string bare = labels.empty() ? "" : labels.substr(0, labels.size() - 1);
  fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, labels,
                 cumulative);
  fmt::format_to(std::back_inserter(out), "{}_sum{{{}}} {}\n{}_count{{{}}} {}\n", name, bare,
                 histogram.sum, name, bare, histogram.count);
}

void WriteRequests(std::string& out, const LoopMetrics& totals) {
  using Labels = std::tuple<std::string_view, std::string_view, int>;
  // Sorts by route, then method, then status as a number: GET 200 on a route comes before its GET
  // 404, and both before its POST 200. The keys are views of the text that totals refers to, so no
  // label is copied.
  const std::map<Labels, std::uint64_t> sorted = [&] {
    std::map<Labels, std::uint64_t> result;
    for (const auto& [key, count] : totals.requests)
      result[{key.route, key.method, key.status}] = count;
    return result;
  }();
  Header(out, "http_requests_total", "counter",
         "HTTP requests answered, by method, registered route pattern and status.");
  for (const auto& [labels, count] : sorted) {
    const auto& [route, method, status] = labels;
    // Only the route is escaped: CountRequest stores methods from the fixed list of MethodLabel,
    // and the status is a number.
    fmt::format_to(std::back_inserter(out),
                   "http_requests_total{{method=\"{}\",route=\"{}\",status=\"{}\"}} {}\n", method,
                   Escaped(route), status, count);
  }

  // Points at the histograms instead of copying them; totals is const here and outlives the map.
  std::map<std::pair<std::string_view, std::string_view>, const Histogram*> byRoute;
  for (const auto& [key, histogram] : totals.requestDurations) {
    byRoute[{key.route, key.method}] = &histogram;
  }
  Header(out, "http_request_duration_seconds", "histogram",
         "Time from routing a request to its response being ready, by method and route.");
  for (const auto& [key, histogram] : byRoute) {
    WriteHistogram(out, "http_request_duration_seconds",
                   fmt::format("method=\"{}\",route=\"{}\",", key.second, Escaped(key.first)),
                   *histogram);
  }
}

void WriteStatements(std::string& out, const LoopMetrics& totals) {
  Header(out, "db_statements_total", "counter",
         "Database statements run, by first keyword and outcome.");
  // All 5 kinds times 3 outcomes are written, 15 lines, zeros included, so a series is there
  // before its first event.
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    for (std::size_t outcome = 0; outcome < kOutcomes; ++outcome) {
      fmt::format_to(
          std::back_inserter(out), "db_statements_total{{kind=\"{}\",outcome=\"{}\"}} {}\n",
          KindLabel(static_cast<StatementKind>(kind)),
          OutcomeLabel(static_cast<StatementOutcome>(outcome)), totals.statements[kind][outcome]);
    }
  }
  Header(out, "db_statement_duration_seconds", "histogram",
         "Time to run a database statement, connection wait included, by first keyword.");
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    // The label text ends with the comma WriteHistogram needs before le. Each kind gives 17 lines:
    // 14 bounds, +Inf, the sum and the count.
    WriteHistogram(out, "db_statement_duration_seconds",
                   fmt::format("kind=\"{}\",", KindLabel(static_cast<StatementKind>(kind))),
                   totals.statementDurations[kind]);
  }
}

void WriteKeyedRepeats(std::string& out, const LoopMetrics& totals) {
  const auto count = [&](KeyedRepeat repeat) {
    return totals.keyedRepeats[static_cast<std::size_t>(repeat)];
  };
  Header(out, "idempotency_replays_total", "counter",
         "Requests answered with the stored answer of an earlier request with the same "
         "Idempotency-Key.");
  fmt::format_to(std::back_inserter(out), "idempotency_replays_total {}\n",
                 count(KeyedRepeat::Replayed));
  Header(out, "idempotency_conflicts_total", "counter",
         "Requests refused over an Idempotency-Key used with a different request (422) or still "
         "in progress (409).");
  // Both refusals share one family and differ only in reason, so summing over reason gives all
  // conflicts.
  fmt::format_to(std::back_inserter(out),
                 "idempotency_conflicts_total{{reason=\"different_request\"}} {}\n"
                 "idempotency_conflicts_total{{reason=\"in_progress\"}} {}\n",
                 count(KeyedRepeat::DifferentRequest), count(KeyedRepeat::InProgress));
}

void WriteCatalogueReads(std::string& out, const LoopMetrics& totals) {
  Header(out, "db_catalogue_reads_total", "counter",
         "Catalogue reads (flight listings, searches and lookups) by the server that answered "
         "them; a read the standby could not answer is counted again on the primary.");
  // Written out by name, not looped: a target added to the enum is merged at once but shows up
  // only when it gets a line here.
  fmt::format_to(std::back_inserter(out),
                 "db_catalogue_reads_total{{target=\"primary\"}} {}\n"
                 "db_catalogue_reads_total{{target=\"standby\"}} {}\n",
                 totals.catalogueReads[static_cast<std::size_t>(ReadTarget::Primary)],
                 totals.catalogueReads[static_cast<std::size_t>(ReadTarget::Standby)]);
}

void WriteHoldEvents(std::string& out, const LoopMetrics& totals) {
  const auto count = [&](HoldEvent event) {
    return totals.holdEvents[static_cast<std::size_t>(event)];
  };
  Header(out, "booking_holds_total", "counter",
         "Held bookings made, confirmed by their payment, expired and cancelled.");
  fmt::format_to(std::back_inserter(out),
                 "booking_holds_total{{event=\"made\"}} {}\n"
                 "booking_holds_total{{event=\"confirmed\"}} {}\n"
                 "booking_holds_total{{event=\"expired\"}} {}\n"
                 "booking_holds_total{{event=\"cancelled\"}} {}\n",
                 count(HoldEvent::Made), count(HoldEvent::Confirmed), count(HoldEvent::Expired),
                 count(HoldEvent::Cancelled));
}

// The auto parameter lets integer counts and the start time, a double, share one writer.
void WriteGauge(std::string& out, std::string_view name, std::string_view help, auto value) {
  Header(out, name, "gauge", help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

void WriteGauges(std::string& out, const Gauges& gauges) {
  WriteGauge(out, "db_pool_connections_in_use", "Database connections lent out or being opened.",
             gauges.poolInUse);
  WriteGauge(out, "db_pool_connections_idle", "Database connections waiting in the pools.",
             gauges.poolIdle);
  WriteGauge(out, "db_pool_waiting_callers", "Callers waiting for a database connection.",
             gauges.poolWaiting);
  WriteGauge(out, "bcrypt_jobs_pending", "Password hashing jobs queued or running.",
             gauges.bcryptPending);
}

void WriteProcess(std::string& out, const ProcessStats& process) {
  Header(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.");
  // CPU time only grows, so it is typed as a counter and does not go through WriteGauge.
  fmt::format_to(std::back_inserter(out), "process_cpu_seconds_total {}\n", process.cpuSeconds);
  WriteGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
             process.residentBytes);
  WriteGauge(out, "process_open_fds", "Number of open file descriptors.", process.openFds);
  WriteGauge(out, "process_start_time_seconds",
             "Start time of the process since unix epoch in seconds.", process.startTimeSeconds);
}

}  // namespace

// Adds to whatever total already holds, so a loop passed twice counts twice. Indexing the maps
// creates a missing key with zeros first: 3 requests in one loop and 4 in another under the same
// key give 7. The copied keys remain views, so the text behind them must outlive total.
void Merge(LoopMetrics& total, const LoopMetrics& loop) {
  for (const auto& [key, count] : loop.requests) total.requests[key] += count;
  for (const auto& [key, histogram] : loop.requestDurations) {
    total.requestDurations[key].Add(histogram);
  }
  // An enumerator added before Count widens these array loops by itself.
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    for (std::size_t outcome = 0; outcome < kOutcomes; ++outcome) {
      total.statements[kind][outcome] += loop.statements[kind][outcome];
    }
    total.statementDurations[kind].Add(loop.statementDurations[kind]);
  }
  for (std::size_t repeat = 0; repeat < kRepeats; ++repeat) {
    total.keyedRepeats[repeat] += loop.keyedRepeats[repeat];
  }
  for (std::size_t target = 0; target < kReadTargets; ++target) {
    total.catalogueReads[target] += loop.catalogueReads[target];
  }
  for (std::size_t event = 0; event < kHoldEvents; ++event) {
    total.holdEvents[event] += loop.holdEvents[event];
  }
}

std::string Exposition(const LoopMetrics& totals, const Gauges& gauges,
                       const std::optional<ProcessStats>& process) {
  std::string out;
  WriteRequests(out, totals);
  WriteStatements(out, totals);
  WriteKeyedRepeats(out, totals);
  WriteCatalogueReads(out, totals);
  WriteHoldEvents(out, totals);
  WriteGauges(out, gauges);
  // Without process figures the whole group is left out, since zeros would read as real
  // measurements.
  if (process) WriteProcess(out, *process);
  return out;
}

}  // namespace metrics
