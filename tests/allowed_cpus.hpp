#pragma once

// The CPUs the calling thread may run on, for tests that pin the service or a
// thread to some of them.

#include <sched.h>

#include <vector>

#include <gtest/gtest.h>

namespace testcpus {

inline std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace testcpus
