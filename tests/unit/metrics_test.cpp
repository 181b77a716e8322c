/*
 * Checks the metrics code from both ends: sorting SQL statements and HTTP methods into a small set
 * of labels, and writing merged counters as exposition text. Counters are filled in separate
 * LoopMetrics objects, summed with Merge and then printed by Exposition, so the expected lines
 * hold totals over both loops. The last test covers the parsers for process statistics, first on
 * fixed text and then on the running process.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/exposition.hpp"
#include "metrics/process.hpp"
#include "metrics/record.hpp"

namespace {

using metrics::StatementKind;

TEST(Metrics, StatementKindComesFromTheFirstWord) {
  struct Case {
    std::string sql;
    StatementKind kind;
  };
  // Case and leading blanks do not matter, but the whole word does, so "SELECTED" is Other. After
  // WITH, the kind is that of the statement following the parenthesised parts. Parentheses inside
  // single or double quotes must not count towards the nesting, and a part that never closes gives
  // Other.
  const std::vector<Case> cases = {
      {"SELECT id FROM flights", StatementKind::Select},
      {"  select 1", StatementKind::Select},
      {"INSERT INTO users (name) VALUES ($1)", StatementKind::Insert},
      {"UPDATE flights SET price = $1", StatementKind::Update},
      {"DELETE FROM flights", StatementKind::Delete},
      {"WITH taken AS (UPDATE flights SET n = (n - 1)) INSERT INTO b SELECT 1 FROM taken",
       StatementKind::Insert},
      {"WITH a AS (SELECT ')'), b AS (SELECT \"(\") UPDATE x SET y = 1", StatementKind::Update},
      {"WITH a AS (SELECT 1) SELECT * FROM a", StatementKind::Select},
      {"WITH a AS (SELECT 1", StatementKind::Other},
      {"SELECTED", StatementKind::Other},
      {"CREATE TABLE x ()", StatementKind::Other},
      {"", StatementKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(metrics::KindOf(c.sql), c.kind);
  }
}

// Methods are compared in exact case and the rest share one label, so clients that invent method
// names cannot add new time series.
TEST(Metrics, MethodLabelsAreBounded) {
  EXPECT_EQ(metrics::MethodLabel("GET"), "GET");
  EXPECT_EQ(metrics::MethodLabel("DELETE"), "DELETE");
  EXPECT_EQ(metrics::MethodLabel("get"), "OTHER");
  EXPECT_EQ(metrics::MethodLabel("BREW"), "OTHER");
}

TEST(Metrics, ExpositionSumsLoopsIntoCumulativeBuckets) {
  metrics::LoopMetrics first;
  metrics::LoopMetrics second;
  first.requests[{"GET", "/flights/:id", 200}] = 2;
  second.requests[{"GET", "/flights/:id", 200}] = 3;
  second.requests[{"GET", "unmatched", 404}] = 1;
  // Buckets are cumulative. 0.0004 counts from le="0.0005" on, 0.003 joins at le="0.005", and 60
  // exceeds the bound of 10 and shows up in +Inf. The counts therefore read 1, 1, 2, 2, 3.
  first.requestDurations[{"GET", "/flights/:id"}].Observe(0.0004);
  second.requestDurations[{"GET", "/flights/:id"}].Observe(0.003);
  second.requestDurations[{"GET", "/flights/:id"}].Observe(60);
  // The first index is the statement kind and the second the outcome; this cell is printed as
  // select with not_found.
  first.statements[0][2] = 4;

  // Merge adds into its first argument, so the totals start out empty.
  metrics::LoopMetrics totals;
  metrics::Merge(totals, first);
  metrics::Merge(totals, second);
  // The nullopt stands for missing process statistics, and the process_ lines are then left out
  // altogether.
  const std::string text = metrics::Exposition(totals, {.poolIdle = 7}, std::nullopt);

  for (
      const std::string line : {
          R"(http_requests_total{method="GET",route="/flights/:id",status="200"} 5)",
          R"(http_requests_total{method="GET",route="unmatched",status="404"} 1)",
          R"(http_request_duration_seconds_bucket{method="GET",route="/flights/:id",le="0.0005"} 1)",
          R"(http_request_duration_seconds_bucket{method="GET",route="/flights/:id",le="0.0025"} 1)",
          R"(http_request_duration_seconds_bucket{method="GET",route="/flights/:id",le="0.005"} 2)",
          R"(http_request_duration_seconds_bucket{method="GET",route="/flights/:id",le="10"} 2)",
          R"(http_request_duration_seconds_bucket{method="GET",route="/flights/:id",le="+Inf"} 3)",
          R"(http_request_duration_seconds_count{method="GET",route="/flights/:id"} 3)",
          R"(db_statements_total{kind="select",outcome="not_found"} 4)",
          R"(db_statements_total{kind="insert",outcome="ok"} 0)",
          "# TYPE db_statement_duration_seconds histogram",
          "db_pool_connections_idle 7",
      }) {
    // The newlines on both sides force a match of a whole line, so a value of 5 cannot be
    // satisfied by 50.
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("process_"), std::string::npos);
}

TEST(Metrics, ProcStatFieldsAreReadAfterTheCommandName) {
  // A command name holding spaces and a parenthesis must not shift the fields.
  const std::string stat =
      "1234 (odd) name) S 1 1234 1234 0 -1 4194560 500 0 0 0 250 75 0 0 20 0 3 0 987654 "
      "123456789 2048 18446744073709551615";
  // The name ends at the last closing parenthesis, so the state letter S is field 3. Counting on
  // from there, 250 and 75 are fields 14 and 15, the start time is field 22 and the resident pages
  // are field 24.
  const auto fields = metrics::ParseStat(stat);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->utimeTicks, 250U);
  EXPECT_EQ(fields->stimeTicks, 75U);
  EXPECT_EQ(fields->startTicks, 987654U);
  EXPECT_EQ(fields->rssPages, 2048U);
  EXPECT_FALSE(metrics::ParseStat("1234 (truncated) S 1 2").has_value());

  EXPECT_EQ(metrics::ParseBootTime("cpu 1 2 3\nbtime 1700000000\nprocesses 9\n"), 1700000000U);
  EXPECT_EQ(metrics::ParseBootTime("cpu 1 2 3\n"), std::nullopt);
  // Live figures change from run to run, so the test asks no more than that they are present and
  // above zero.
  const auto live = metrics::ReadProcessStats();
  ASSERT_TRUE(live.has_value());
  EXPECT_GT(live->residentBytes, 0U);
  EXPECT_GT(live->openFds, 0U);
}

}  // namespace
