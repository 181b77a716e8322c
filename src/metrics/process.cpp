/*
 * Gathers the process figures from /proc on Linux. ReadProcessStats reads two files, hands their
 * text to ParseStat and ParseBootTime, and converts ticks and pages to seconds and bytes. If a
 * file cannot be opened or parsed there is no result at all, while a failed descriptor listing
 * only lowers that one figure.
 */
#include "metrics/process.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "text/fields.hpp"

namespace metrics {
namespace {

// An empty file gives an empty string, which both parsers refuse.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text must be one unsigned number: an empty text, "12x", "-1" or a value over 64 bits
// gives nothing.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t CountOpenFds() {
  std::error_code error;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  // With 4 entries listed the answer is 3; a directory that cannot be opened gives 0.
  return count > 0 ? count - 1 : 0;  // less the descriptor of the listing itself
}

}  // namespace

std::optional<StatFields> ParseStat(std::string_view stat) {
  // The command name is in parentheses and may itself hold spaces and ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto words = text::Fields(stat.substr(close + 1));
  // Field 3 (state) is words[0]; field n is words[n - 3].
  if (words.size() < 22) return std::nullopt;
  // By the rule above, these are fields 14, 15, 22 and 24.
  const auto utime = Number(words[11]);
  const auto stime = Number(words[12]);
  const auto start = Number(words[19]);
  const auto rss = Number(words[21]);
  if (!utime || !stime || !start || !rss) return std::nullopt;
  return StatFields{*utime, *stime, *start, *rss};
}

std::optional<std::uint64_t> ParseBootTime(std::string_view procStat) {
  constexpr std::string_view kKey = "btime ";
  // The key counts only at the start of a line. In "cpu 1\nbtime 170" the search stops at the line
  // break, 5, so the key starts at 6 and the number at 12.
  std::size_t at = procStat.starts_with(kKey) ? 0 : procStat.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  if (at != 0) ++at;
  const std::string_view rest = procStat.substr(at + kKey.size());
  return Number(rest.substr(0, rest.find('\n')));
}

std::optional<ProcessStats> ReadProcessStats() {
  const auto stat = ReadFile("/proc/self/stat");
  const auto procStat = ReadFile("/proc/stat");
  if (!stat || !procStat) return std::nullopt;
  const auto fields = ParseStat(*stat);
  const auto bootTime = ParseBootTime(*procStat);
  if (!fields || !bootTime) return std::nullopt;
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Start ticks count from boot, hence the added boot time. At 100 ticks a second, 250 ticks are
  // 2.5 seconds.
  return ProcessStats{
      .cpuSeconds = static_cast<double>(fields->utimeTicks + fields->stimeTicks) / ticks,
      .residentBytes = fields->rssPages * pageSize,
      .openFds = CountOpenFds(),
      .startTimeSeconds =
          static_cast<double>(*bootTime) + static_cast<double>(fields->startTicks) / ticks,
  };
}

}  // namespace metrics
