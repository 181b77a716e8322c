/*
 * Renders one finished request as text appended to a caller's buffer: timestamp, status, latency,
 * client address, method and quoted target, then the recorded errors. The latency passes through
 * ReportedLatency, which drops the fraction of long ones, before FormatDuration picks a unit.
 * Colour escapes are added only when the fields ask for them; without them the columns keep the
 * same widths.
 */
#include "requestlog/request_log_line.hpp"

#include <fmt/format.h>

#include "console/console.hpp"
#include "text/controls.hpp"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>

namespace requestlog {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  // The 2xx range was taken above, so this catches 1xx and 3xx; codes below 100 or from 500 up
  // fall through to the last colour.
  if (status >= 100 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

// Columns are counted in code points so that "µs" lines up with "ms".
// Formatted once per second per thread: localtime_r takes a process-wide lock.
std::string_view LocalTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  thread_local std::time_t cachedSecond = -1;
  // The returned view points into this string, so it holds only until the same thread asks for a
  // different second.
  thread_local std::string cached;
  if (seconds == cachedSecond) return cached;
  cached = console::LocalTime(when, "%Y/%m/%d - %H:%M:%S");
  cachedSecond = seconds;
  return cached;
}

// Sub-second precision is noise once a request has taken minutes.
std::chrono::nanoseconds ReportedLatency(std::chrono::nanoseconds latency) {
  if (latency <= std::chrono::minutes(1)) return latency;
  // Exactly one minute still keeps its fraction; 61.7 s is cut to 61 s and prints as "1m1s".
  return std::chrono::duration_cast<std::chrono::seconds>(latency);
}

void AppendErrorLines(std::string& lines, std::span<const std::string> errors) {
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const std::size_t number = i + 1;
    // Numbering starts at 01; from 10 on no zero is put in front.
    lines += "Error #" + std::string(number < 10 ? "0" : "") + std::to_string(number) + ": " +
             errors[i] + "\n";
  }
}

// value / 10^digits in decimal, without trailing zeros in the fraction.
std::string FixedPoint(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string text = std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return text;
  std::string fractionText = std::to_string(fraction);
  // Restores the leading zeros that to_string drops: 1050 with 3 digits leaves a fraction of 50,
  // padded to "050" and then trimmed to "05", which gives "1.05". The fraction is not zero here,
  // so the trim finds a digit to stop at.
  fractionText.insert(0, static_cast<std::size_t>(digits) - fractionText.size(), '0');
  fractionText.erase(fractionText.find_last_not_of('0') + 1);
  return text + "." + fractionText;
}

// Builds the text from the smallest unit up: 3723.5 s is 62 minutes and 3.5 s, so "3.5s" becomes
// "2m3.5s" and then "1h2m3.5s". Hours are not split into days.
std::string LongDuration(std::uint64_t nanoseconds) {
  constexpr std::uint64_t kNanosPerMinute = 60'000'000'000;
  const std::uint64_t minutes = nanoseconds / kNanosPerMinute;
  std::string text = FixedPoint(nanoseconds % kNanosPerMinute, 9) + "s";
  if (minutes == 0) return text;
  text = std::to_string(minutes % 60) + "m" + text;
  if (minutes < 60) return text;
  return std::to_string(minutes / 60) + "h" + text;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  // Negating through unsigned arithmetic keeps the most negative value representable.
  const std::uint64_t magnitude =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (magnitude == 0) return "0s";
  std::string text;
  // The unit changes at powers of 1,000, and the digits given to FixedPoint match it: 1,500 ns
  // with 3 digits prints as 1.5 microseconds.
  if (magnitude < 1'000) {
    text = std::to_string(magnitude) + "ns";
  } else if (magnitude < 1'000'000) {
    text = FixedPoint(magnitude, 3) + "\u00b5s";
  } else if (magnitude < 1'000'000'000) {
    text = FixedPoint(magnitude, 6) + "ms";
  } else {
    text = LongDuration(magnitude);
  }
  return count < 0 ? "-" + text : text;
}

bool ColourWanted(bool stdoutIsTerminal, const char* term) {
  // A null term does not rule colour out on a terminal; only the exact value "dumb" does.
  return stdoutIsTerminal && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

std::string FormatRequestLogLine(const RequestLogFields& fields) {
  std::string line;
  AppendRequestLogLine(line, fields);
  return line;
}

void AppendRequestLogLine(std::string& out, const RequestLogFields& fields) {
  const bool colour = fields.colour;
  const std::string_view reset = colour ? kReset : "";
  // fmt pads by code points, so "µs" lines up like the ASCII units.
  fmt::format_to(std::back_inserter(out), "[HTTP] {} |{} {:>3} {}| {:>13} | {:>15} |{} {:<7} {} ",
                 LocalTimestamp(fields.finished), colour ? StatusColour(fields.status) : "",
                 fields.status, reset, FormatDuration(ReportedLatency(fields.latency)),
                 fields.clientAddress, colour ? MethodColour(fields.method) : "", fields.method,
                 reset);
  if (fields.rawQuery.empty()) {
    text::AppendQuotedLiteral(out, fields.path);
  } else {
    // Joined before quoting, so path and query come out as one literal; the question mark appears
    // only with a non-empty query.
    std::string target(fields.path);
    target.append("?").append(fields.rawQuery);
    text::AppendQuotedLiteral(out, target);
  }
  out += '\n';
  AppendErrorLines(out, fields.errors);
}

}  // namespace requestlog
