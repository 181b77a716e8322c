#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace requestlog {

struct RequestLogFields {
  std::chrono::system_clock::time_point finished;  // printed in local time
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view clientAddress;
  std::string_view method;
  std::string_view path;
  std::string_view rawQuery;
  std::span<const std::string> errors;
  bool colour = false;
};

// One access-log entry, "[HTTP] " prefixed and newline terminated, followed by one
// "Error #NN: ..." line per error the handlers recorded.
std::string FormatRequestLogLine(const RequestLogFields& fields);
// The same entry appended to `out`.
void AppendRequestLogLine(std::string& out, const RequestLogFields& fields);

// Colour only helps a person watching a terminal that understands escape codes.
bool ColourWanted(bool stdoutIsTerminal, const char* term);

// Shortest readable rendering of a duration: "0s", "750ns", "1.5µs", "12.345678ms", "1m2.5s",
// "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace requestlog
