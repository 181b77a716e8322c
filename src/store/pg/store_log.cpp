/*
 * Formats the store's log entries and writes them to the console. Each public function builds one
 * coloured text from the place, the message or statement and, for statements, the timing and row
 * count, then hands it to WriteEntry. Text that comes from outside passes through Clean before it
 * is put between the colour codes, so the codes added here stay the entry's own.
 */
#include "store/pg/store_log.hpp"

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "console/console.hpp"
#include "text/controls.hpp"

namespace store::log {
namespace {

// ANSI terminal sequences. A colour holds until the next sequence, which is why the formats below
// place kReset where colouring should stop.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kRedBold = "\x1b[31;1m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";
constexpr std::string_view kMagentaBold = "\x1b[35;1m";

std::string Location(const std::source_location& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

// An unknown count is shown as "-", which keeps it apart from a known count of 0.
std::string Rows(std::optional<std::int64_t> rows) {
  return rows ? std::to_string(*rows) : std::string("-");
}

// Each entry is one write: a line break, the local date and time, the text.
void WriteEntry(std::string_view text) {
  std::string entry = fmt::format(
      "\r\n{} {}", console::LocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S"), text);
  if (!entry.ends_with('\n')) entry.push_back('\n');
  console::WriteOut(entry);
}

// Statements carry client text in their values and errors quote it back:
// control characters in either would forge lines or colours.
std::string Clean(std::string_view text) { return text::EscapeControls(text); }

}  // namespace

// The first line holds the place and the error, the second the time, rows and statement. The reset
// comes before the statement, so it prints in the terminal's default colour. A time of 1.5 is
// shown as [1.500ms].
void FailedStatement(const std::source_location& where, std::string_view error, Elapsed elapsed,
                     std::optional<std::int64_t> rows, std::string_view statement) {
  WriteEntry(fmt::format("{}{} {}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kRedBold, Location(where),
                         kMagentaBold, Clean(error), kReset, kYellow, elapsed.count(), kBlueBold,
                         Rows(rows), kReset, Clean(statement)));
}

// Does not compare `elapsed` with the threshold; the caller decides that a statement was slow. The
// threshold is only printed, as "SLOW SQL >= 200ms".
void SlowStatement(const std::source_location& where, Elapsed elapsed,
                   std::optional<std::int64_t> rows, std::string_view statement) {
  WriteEntry(fmt::format("{}{} {}SLOW SQL >= {}ms\n{}{}[{:.3f}ms] {}[rows:{}]{} {}{}", kGreen,
                         Location(where), kYellow, kSlowThreshold.count(), kReset, kRedBold,
                         elapsed.count(), kYellow, Rows(rows), kMagenta, Clean(statement), kReset));
}

void ErrorMessage(const std::source_location& where, std::string_view message) {
  WriteEntry(fmt::format("{}{}\n{}{}[error] {}{}", kMagenta, Location(where), kReset, kRed, kReset,
                         Clean(message)));
}

}  // namespace store::log
