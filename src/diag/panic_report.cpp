/*
 * Builds the red log text for an exception that escaped a request. RequestDump rebuilds the
 * request's head with credentials masked, and IsBrokenConnection tells a lost client from a fault.
 * PanicReportInput carries such a dump and flag into FormatPanicReport, which lays out the final
 * text. The functions share no state.
 */
#include "diag/panic_report.hpp"

#include "console/console.hpp"

#include <utility>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <system_error>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/system/system_error.hpp>

namespace diag {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// Headers whose values are credentials, never to reach a log.
constexpr std::array<std::string_view, 3> kCredentialHeaders = {"Authorization",
                                                                "Proxy-Authorization", "Cookie"};

// Header names are case-insensitive, and the dump keeps the client's spelling,
// so a credential is recognised in any letter case.
bool CarriesCredentials(std::string_view name) {
  return std::ranges::any_of(kCredentialHeaders, [name](std::string_view credential) {
    return boost::beast::iequals(name, credential);
  });
}

// A credential keeps its name but loses its value: "Cookie: a=1" is written as "Cookie: *".
std::string HeaderText(const HeaderLine& header) {
  const std::string_view value =
      CarriesCredentials(header.name) ? std::string_view("*") : std::string_view(header.value);
  return header.name + ": " + std::string(value) + "\r\n";
}

// An empty id gives no line at all, rather than a header without a value.
std::string RequestIdLine(std::string_view requestId) {
  return requestId.empty() ? std::string() : "X-Request-ID: " + std::string(requestId) + "\n";
}

// A broken connection gets the short form, without heading or stack listing, but with the dump
// even when not verbose. Both forms end with the reset that closes the red FormatPanicReport
// opened.
std::string ReportMessage(const PanicReportInput& input) {
  const std::string reset(kReset);
  if (input.brokenConnection) {
    return std::string(input.panicText) + "\n" + RequestIdLine(input.requestId) +
           std::string(input.requestDump) + reset;
  }
  std::string message = "[Recovery] " + console::LocalTime(input.when, "%Y/%m/%d - %H:%M:%S") +
                        " panic recovered:\n" + RequestIdLine(input.requestId);
  if (input.verbose) message.append(input.requestDump).append("\n");
  message.append(input.panicText).append("\n").append(input.stackListing).append(reset);
  return message;
}

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// The search runs on lowered text, so "Broken pipe" matches too.
bool MentionsBrokenConnection(std::string_view message) {
  const std::string lowered = Lowered(message);
  return lowered.find("broken pipe") != std::string::npos ||
         lowered.find("connection reset by peer") != std::string::npos;
}

}  // namespace

std::string RequestDump(std::string_view method, std::string_view target, std::string_view host,
                        std::span<const HeaderLine> headers) {
  std::vector<const HeaderLine*> others;
  for (const HeaderLine& header : headers) {
    // Host is left out here because it is written from its own parameter; otherwise it would
    // appear twice.
    if (!boost::beast::iequals(header.name, "Host")) others.push_back(&header);
  }
  // Stable, so repeated headers of one name stay in the order given. Names compare by byte, which
  // puts "Zeta" before "accept".
  std::ranges::stable_sort(others, {}, &HeaderLine::name);
  std::string dump;
  dump.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  dump.append("Host: ").append(host).append("\r\n");
  for (const HeaderLine* header : others) dump += HeaderText(*header);
  return dump + "\r\n";
}

std::string FormatPanicReport(const PanicReportInput& input) {
  std::string report = "\n\n";
  report.append(kRed)
      .append(console::LocalTime(input.when, "%Y/%m/%d %H:%M:%S "))
      .append(ReportMessage(input));
  return report + "\n";
}

// An exception of neither system_error type gives false, even if its text says "broken pipe".
bool IsBrokenConnection(const std::exception& e) {
  if (const auto* error = dynamic_cast<const std::system_error*>(&e)) {
    return error->code() == std::errc::broken_pipe ||
           error->code() == std::errc::connection_reset || MentionsBrokenConnection(e.what());
  }
  // Boost's system_error does not derive from the standard one, so the cast above misses it and it
  // needs its own.
  if (const auto* error = dynamic_cast<const boost::system::system_error*>(&e)) {
    return error->code() == boost::system::errc::broken_pipe ||
           error->code() == boost::system::errc::connection_reset ||
           MentionsBrokenConnection(e.what());
  }
  return false;
}

}  // namespace diag
