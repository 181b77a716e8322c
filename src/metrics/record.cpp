/*
 * Sorts requests and statements into a small set of labels and counts them in the calling loop's
 * counters. CountRequest reduces the method with MethodLabel, and CountStatement finds the kind
 * from the SQL text with KindOf; both then raise a counter and add the elapsed time to a
 * histogram. The enum values serve as array indices throughout, for counting as for the label
 * texts.
 */
#include "metrics/record.hpp"

#include <array>
#include <cctype>

namespace metrics {
namespace {

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"};
constexpr std::string_view kOtherMethod = "OTHER";

double Seconds(Elapsed elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// The word must be given in capitals; the text may use either case. "select 1" matches SELECT,
// "selected" does not. The casts matter because toupper and isspace are undefined for negative
// char values.
bool StartsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return text.size() == word.size() || std::isspace(static_cast<unsigned char>(text[word.size()]));
}

// The statement a WITH query runs, past its parenthesised common tables, so
// that a write wrapped in one counts as that write. Empty when there is none.
std::string_view AfterCommonTables(std::string_view sql) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    // Parentheses inside quotes do not count. A doubled quote closes and reopens at once, so the
    // scan stays in step.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
      // Still inside an outer parenthesis, as after a subquery or function call in a common table.
      if (depth > 0) continue;
      const auto next = sql.find_first_not_of(" \t\r\n", i + 1);
      if (next == std::string_view::npos) return {};
      // A comma means another common table follows. In WITH a AS (SELECT 1), b AS (SELECT 2)
      // DELETE FROM t the second closing parenthesis ends the search, and the text from DELETE on
      // is returned.
      if (sql[next] != ',') return sql.substr(next);
    }
  }
  return {};
}

}  // namespace

// Interned, so the label set stays bounded whatever methods clients invent.
std::string_view MethodLabel(std::string_view method) {
  for (const std::string_view known : kMethods) {
    // Returns the list's own view, not the caller's: map keys keep it, and KeyHash hashes its
    // address. The match is exact, so "get" becomes OTHER.
    if (known == method) return known;
  }
  return kOtherMethod;
}

StatementKind KindOf(std::string_view sql) {
  const auto start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return StatementKind::Other;
  sql.remove_prefix(start);
  if (StartsWithWord(sql, "WITH")) sql = AfterCommonTables(sql);
  if (StartsWithWord(sql, "SELECT")) return StatementKind::Select;
  if (StartsWithWord(sql, "INSERT")) return StatementKind::Insert;
  if (StartsWithWord(sql, "UPDATE")) return StatementKind::Update;
  if (StartsWithWord(sql, "DELETE")) return StatementKind::Delete;
  return StatementKind::Other;
}

std::string_view KindLabel(StatementKind kind) {
  // Must follow the order of the enumerators. A label too many does not compile, but one too few
  // leaves an empty text.
  constexpr std::array<std::string_view, kKinds> kLabels = {"select", "insert", "update", "delete",
                                                            "other"};
  return kLabels[static_cast<std::size_t>(kind)];
}

std::string_view OutcomeLabel(StatementOutcome outcome) {
  constexpr std::array<std::string_view, kOutcomes> kLabels = {"ok", "error", "not_found"};
  return kLabels[static_cast<std::size_t>(outcome)];
}

namespace detail {

void CountRequest(LoopMetrics& counters, std::string_view method, std::string_view route,
                  int status, Elapsed elapsed) {
  const std::string_view methodLabel = MethodLabel(method);
  ++counters.requests[RequestKey{methodLabel, route, status}];
  // The status is left out of this key, so a route's 200 and 404 answers share one histogram.
  counters.requestDurations[RouteKey{methodLabel, route}].Observe(Seconds(elapsed));
}

void CountStatement(LoopMetrics& counters, std::string_view sql, StatementOutcome outcome,
                    Elapsed elapsed) {
  const auto kind = static_cast<std::size_t>(KindOf(sql));
  ++counters.statements[kind][static_cast<std::size_t>(outcome)];
  counters.statementDurations[kind].Observe(Seconds(elapsed));
}

}  // namespace detail
}  // namespace metrics
