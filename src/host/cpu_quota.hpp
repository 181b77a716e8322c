#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Reading a cgroup v2 CPU quota. The pieces that read text are pure, so that
// each form the kernel writes can be tried without a cgroup of one's own.
namespace host {

// The whole CPUs a cgroup v2 `cpu.max` ("$MAX $PERIOD", both in microseconds)
// allows: the quota over the period, rounded up, since a loop on a core the
// quota leaves half free still gets that half. nullopt for "max" (no limit)
// and for any text that is not such a pair; a lone "$MAX" takes the kernel's
// default period of 100000.
std::optional<std::size_t> CpusOfCpuMax(std::string_view text);

// The process's cgroup v2 path, from the "0::/path" line of /proc/self/cgroup;
// nullopt without one (no unified hierarchy).
std::optional<std::string> Cgroup2PathOf(std::string_view procSelfCgroup);

// Where a cgroup2 file system is mounted, from /proc/self/mountinfo: its
// mount point, and the cgroup path that mount point shows (its root).
struct Cgroup2Mount {
  std::filesystem::path mountPoint;
  std::string root;
};
std::optional<Cgroup2Mount> Cgroup2MountOf(std::string_view mountinfo);

// The directory of cgroup `path` under `mount`; nullopt when the mount does
// not show that cgroup.
std::optional<std::filesystem::path> CgroupDirectory(const Cgroup2Mount& mount,
                                                     std::string_view path);

// The tightest quota of `dir` and every directory above it up to `top`
// (included): a parent's cpu.max limits its children too. Directories
// without a cpu.max (the root, a cgroup without the cpu controller) set none.
std::optional<std::size_t> QuotaCpusUpTo(const std::filesystem::path& top,
                                         const std::filesystem::path& dir);

}  // namespace host
