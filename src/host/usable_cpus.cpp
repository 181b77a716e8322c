#include "host/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "host/cpu_quota.hpp"

namespace host {
namespace {

// CPU sets past the 1024 of cpu_set_t, for machines that number more.
constexpr int kMostCpus = 1 << 16;

// CPU_FREE is a macro, so it cannot be handed to a unique_ptr as it is.
struct FreeCpuSet {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

std::string ReadText(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::size_t AffinityCpus() {
  for (int cpus = CPU_SETSIZE; cpus <= kMostCpus; cpus *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const std::unique_ptr<cpu_set_t, FreeCpuSet> set(CPU_ALLOC(cpus));
    if (!set) break;
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      return std::max(1, CPU_COUNT_S(bytes, set.get()));
    }
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

std::optional<std::size_t> CgroupQuotaCpus() {
  const std::optional<std::string> path = Cgroup2PathOf(ReadText("/proc/self/cgroup"));
  if (!path) return std::nullopt;
  const std::optional<Cgroup2Mount> mount = Cgroup2MountOf(ReadText("/proc/self/mountinfo"));
  if (!mount) return std::nullopt;
  const std::optional<std::filesystem::path> dir = CgroupDirectory(*mount, *path);
  if (!dir) return std::nullopt;
  return QuotaCpusUpTo(mount->mountPoint, *dir);
}

std::size_t UsableCpus() {
  const std::size_t affinity = AffinityCpus();
  const std::optional<std::size_t> quota = CgroupQuotaCpus();
  return std::max<std::size_t>(1, quota ? std::min(affinity, *quota) : affinity);
}

}  // namespace host
