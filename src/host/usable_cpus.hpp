#pragma once

#include <cstddef>
#include <optional>

namespace host {

// How many CPUs the calling thread may run on (sched_getaffinity): what
// taskset or a cpuset leaves it, not how many the machine has.
std::size_t AffinityCpus();

// The whole CPUs the process's cgroup v2 quota (cpu.max, its own or an
// ancestor's) allows; nullopt when none is set or there is no cgroup v2.
std::optional<std::size_t> CgroupQuotaCpus();

// The CPUs the process can keep busy: the affinity count, or the quota where
// it is tighter; at least one.
std::size_t UsableCpus();

}  // namespace host
