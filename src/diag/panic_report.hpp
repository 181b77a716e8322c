#pragma once

#include <chrono>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace diag {

struct HeaderLine {
  std::string name;
  std::string value;
};

// The head of a request as it would appear on the wire, without the body, for the log:
// request line, "Host", then the other headers sorted by name (equal names keep their order),
// each line ended by CRLF and the whole ended by an empty line. Names are shown as the
// client spelled them; the values of Authorization, Proxy-Authorization and Cookie, in any
// letter case, are replaced by "*".
std::string RequestDump(std::string_view method, std::string_view target, std::string_view host,
                        std::span<const HeaderLine> headers);

struct PanicReportInput {
  std::chrono::system_clock::time_point when;
  bool verbose = false;
  // The peer went away mid-response; the stack adds nothing then.
  bool brokenConnection = false;
  std::string_view requestDump;
  std::string_view panicText;
  std::string_view stackListing;
  // The request's X-Request-ID, named on a line of its own when not empty.
  std::string_view requestId{};
};

// The red, timestamped block written to stderr when a handler's exception is recovered.
// Times are in the process's local time zone.
std::string FormatPanicReport(const PanicReportInput& input);

// Whether the exception reports the client closing or resetting the connection.
bool IsBrokenConnection(const std::exception& e);

}  // namespace diag
