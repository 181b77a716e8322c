/*
 * Writes text straight to the standard descriptors, without stdio buffering, and stamps
 * process-log lines with local time. Fatal logs through ProcessLog before it exits.
 */
#include "console/console.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace console {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A signal arrived before any byte was written, so the same text is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing console
    // write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteOut(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteErr(std::string_view text) { WriteAll(STDERR_FILENO, text); }
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string LocalTime(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::array<char, 64> text{};
  // strftime returns 0 when the result and its terminator exceed 64 bytes, which gives an empty
  // string.
  return {text.data(), std::strftime(text.data(), text.size(), format, &local)};
}

void ProcessLog(std::string_view message) {
  WriteErr(fmt::format("{} {}\n", LocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S"),
                       message));
}

void Fatal(std::string_view message) {
  ProcessLog(message);
  std::exit(1);
}

}  // namespace console
