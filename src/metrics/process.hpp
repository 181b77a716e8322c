#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace metrics {

// The standard process figures, read from /proc at scrape time.
struct ProcessStats {
  double cpuSeconds = 0;
  std::uint64_t residentBytes = 0;
  std::uint64_t openFds = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};

std::optional<ProcessStats> ReadProcessStats();

// Pieces of the above, separated for tests: the fields of /proc/<pid>/stat
// after the command name, and the boot time line of /proc/stat.
struct StatFields {
  std::uint64_t utimeTicks = 0;
  std::uint64_t stimeTicks = 0;
  std::uint64_t startTicks = 0;
  std::uint64_t rssPages = 0;
};
std::optional<StatFields> ParseStat(std::string_view stat);
std::optional<std::uint64_t> ParseBootTime(std::string_view procStat);

}  // namespace metrics
