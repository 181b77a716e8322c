#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Every line the service prints goes out whole in a single write(2), so lines
// from concurrent requests never interleave; the request log gathers a loop
// turn's lines into one such write (requestlog::LoopLog).
namespace console {

void WriteOut(std::string_view text);
void WriteErr(std::string_view text);
bool StdoutIsTerminal();

// The local date and time of `when` in a strftime format.
std::string LocalTime(std::chrono::system_clock::time_point when, const char* format);

// The process log: "YYYY/MM/DD HH:MM:SS message\n" on standard error.
void ProcessLog(std::string_view message);
// A process-log entry followed by exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace console
