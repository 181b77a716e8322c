/*
 * Works out how many CPUs a cgroup v2 quota allows, from text the kernel provides. Cgroup2PathOf
 * gives the process's cgroup and Cgroup2MountOf the place the hierarchy is mounted;
 * CgroupDirectory joins the two into a directory. QuotaCpusUpTo climbs from that directory to the
 * mount point and passes each cpu.max it can read to CpusOfCpuMax. The functions share no state,
 * and an empty optional from a step means it found nothing to go on.
 */
#include "host/cpu_quota.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "text/fields.hpp"

namespace host {
namespace {

// The kernel's default period when only the quota is written.
constexpr std::uint64_t kDefaultPeriodMicros = 100'000;

std::optional<std::uint64_t> WholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end is checked too: "100x" is
  // refused, as is a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Without a trailing separator, so that walking up meets it.
std::filesystem::path Trimmed(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  // "/sys/fs/cgroup/" has an empty last part, which parent_path drops; "/" has no relative path
  // and stays as it is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::size_t> CpusOfCpuMax(std::string_view cpuMax) {
  const std::vector<std::string_view> fields = text::Fields(cpuMax);
  if (fields.empty() || fields.size() > 2 || fields[0] == "max") return std::nullopt;
  const std::optional<std::uint64_t> quota = WholeNumber(fields[0]);
  const std::optional<std::uint64_t> period =
      fields.size() == 2 ? WholeNumber(fields[1]) : kDefaultPeriodMicros;
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // 150000 over 100000 gives 249999 / 100000 = 2, and 50000 gives 149999 / 100000 = 1, so a quota
  // above zero never comes out as no CPU.
  return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

std::optional<std::string> Cgroup2PathOf(std::string_view procSelfCgroup) {
  std::size_t at = 0;
  while (at < procSelfCgroup.size()) {
    std::size_t end = procSelfCgroup.find('\n', at);
    if (end == std::string_view::npos) end = procSelfCgroup.size();
    const std::string_view line = procSelfCgroup.substr(at, end - at);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    at = end + 1;
  }
  return std::nullopt;
}

// A mountinfo line: ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE
// SUPEROPTIONS. Spaces within paths are written \040, which no cgroup mount point has.
std::optional<Cgroup2Mount> Cgroup2MountOf(std::string_view mountinfo) {
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string_view> fields = text::Fields(line);
    // The number of tags varies, so the type can only be found from the lone dash, while root and
    // mount point have fixed places before it.
    const auto separator = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 5 || separator == fields.end() || separator + 1 == fields.end()) continue;
    if (*(separator + 1) != "cgroup2") continue;
    return Cgroup2Mount{std::filesystem::path(fields[4]), std::string(fields[3])};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> CgroupDirectory(const Cgroup2Mount& mount,
                                                     std::string_view path) {
  // A root of "/" counts as empty: stripping it from "/a" would leave "a", which the slash test
  // below would refuse.
  const std::string_view root = mount.root == "/" ? std::string_view() : mount.root;
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view below = path.substr(root.size());
  if (!below.empty() && below.front() != '/') return std::nullopt;  // a sibling named alike
  while (below.starts_with('/')) below.remove_prefix(1);
  // No leading slash may be left here, since joining an absolute path would replace the mount
  // point.
  return below.empty() ? mount.mountPoint : mount.mountPoint / below;
}

std::optional<std::size_t> QuotaCpusUpTo(const std::filesystem::path& top,
                                         const std::filesystem::path& dir) {
  std::optional<std::size_t> tightest;
  const std::filesystem::path end = Trimmed(top);
  for (std::filesystem::path at = Trimmed(dir);; at = at.parent_path()) {
    if (const std::optional<std::string> text = ReadFile(at / "cpu.max")) {
      if (const std::optional<std::size_t> cpus = CpusOfCpuMax(*text)) {
        tightest = tightest ? std::min(*tightest, *cpus) : *cpus;
      }
    }
    // Both ends are trimmed, so equal directories compare equal. The second test ends the climb at
    // the file system's root when dir is not below top.
    if (at == end || at == at.parent_path()) break;
  }
  return tightest;
}

}  // namespace host
