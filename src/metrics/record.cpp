#include "metrics/record.hpp"

#include <array>
#include <cctype>

#include "metrics/registry.hpp"

namespace metrics {
namespace {

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"};
constexpr std::string_view kOtherMethod = "OTHER";

double Seconds(Elapsed elapsed) { return std::chrono::duration<double>(elapsed).count(); }

bool StartsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return text.size() == word.size() || std::isspace(static_cast<unsigned char>(text[word.size()]));
}

}  // namespace

// Interned, so the label set stays bounded whatever methods clients invent.
std::string_view MethodLabel(std::string_view method) {
  for (const std::string_view known : kMethods) {
    if (known == method) return known;
  }
  return kOtherMethod;
}

StatementKind KindOf(std::string_view sql) {
  const auto start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return StatementKind::Other;
  sql.remove_prefix(start);
  if (StartsWithWord(sql, "SELECT")) return StatementKind::Select;
  if (StartsWithWord(sql, "INSERT")) return StatementKind::Insert;
  if (StartsWithWord(sql, "UPDATE")) return StatementKind::Update;
  if (StartsWithWord(sql, "DELETE")) return StatementKind::Delete;
  return StatementKind::Other;
}

std::string_view KindLabel(StatementKind kind) {
  constexpr std::array<std::string_view, kKinds> kLabels = {"select", "insert", "update", "delete",
                                                            "other"};
  return kLabels[static_cast<std::size_t>(kind)];
}

std::string_view OutcomeLabel(StatementOutcome outcome) {
  constexpr std::array<std::string_view, kOutcomes> kLabels = {"ok", "error", "not_found"};
  return kLabels[static_cast<std::size_t>(outcome)];
}

namespace detail {

void CountRequest(std::string_view method, std::string_view route, int status, Elapsed elapsed) {
  LoopMetrics* metrics = Local();
  if (metrics == nullptr) return;
  const std::string_view methodLabel = MethodLabel(method);
  ++metrics->requests[RequestKey{methodLabel, route, status}];
  metrics->requestDurations[RouteKey{methodLabel, route}].Observe(Seconds(elapsed));
}

void CountStatement(std::string_view sql, StatementOutcome outcome, Elapsed elapsed) {
  LoopMetrics* metrics = Local();
  if (metrics == nullptr) return;
  const auto kind = static_cast<std::size_t>(KindOf(sql));
  ++metrics->statements[kind][static_cast<std::size_t>(outcome)];
  metrics->statementDurations[kind].Observe(Seconds(elapsed));
}

}  // namespace detail
}  // namespace metrics
