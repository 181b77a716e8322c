/*
 * Checks how many CPUs a process may use, from two sources: the cgroup v2 CPU quota and the
 * thread's affinity mask. The quota tests follow the lookup in stages: parsing a quota text,
 * finding the process's cgroup path, finding the cgroup2 mount, joining the two into a directory,
 * then walking that directory's parents for the tightest limit. The parsing stages work on literal
 * strings and the walk on a temporary tree, so their results don't depend on the host's cgroups.
 * The affinity tests run against the real scheduler and so allow for whatever limits the host has.
 */
#include "host/usable_cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../allowed_cpus.hpp"

#include "host/cpu_quota.hpp"

namespace {

namespace fs = std::filesystem;

// Rounding up keeps a fractional quota from losing a CPU or reaching zero: 150000 over 100000 is
// 1.5 and gives 2, while 1000 over 100000 gives 1. Unlimited, zero, negative and malformed texts
// all give no value rather than a count.
TEST(CpuQuota, CpuMaxIsTheQuotaOverThePeriodRoundedUp) {
  struct Case {
    std::string text;
    std::optional<std::size_t> cpus;
  };
  const std::vector<Case> cases = {
      {"max 100000\n", std::nullopt},
      {"max", std::nullopt},
      {"100000 100000\n", 1},
      {"400000 100000\n", 4},
      {"150000 100000\n", 2},
      {"50000 100000\n", 1},
      {"1000 100000\n", 1},
      {"250000 50000\n", 5},
      {"400001 100000", 5},
      {"300000", 3},  // the quota alone: the default period
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"-100000 100000", std::nullopt},
      {"1.5 1", std::nullopt},
      {"100000 100000 100000", std::nullopt},
      {"lots 100000", std::nullopt},
      {"100000 max", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(host::CpusOfCpuMax(c.text), c.cpus);
  }
}

TEST(CpuQuota, TheUnifiedCgroupIsTheZeroLineOfProcSelfCgroup) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope"},
      {"0::/\n", "/"},
      {"12:cpu,cpuacct:/docker/ab\n1:name=systemd:/docker/ab\n0::/docker/ab\n", "/docker/ab"},
      {"4:memory:/x\n1:cpu:/\n", std::nullopt},  // cgroup v1 alone
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(host::Cgroup2PathOf(c.text), c.path);
  }
}

TEST(CpuQuota, TheCgroup2MountComesFromMountinfo) {
  const std::string unifiedOnly =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
      "rw,nsdelegate\n";
  // The filesystem type stands after the lone dash, and the number of optional fields before it
  // varies: two on the cgroup2 line here, none on its neighbours.
  const std::string hybrid =
      "25 22 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
      "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid shared:5 master:2 - cgroup2 cgroup2 rw\n"
      "27 25 0:24 / /sys/fs/cgroup/cpu rw,nosuid - cgroup cgroup rw,cpu\n";
  // The mount's root is not "/" here, as when a container sees only its own subtree.
  const std::string boundFromBelow =
      "40 22 0:26 /kubepods/pod1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n";
  const std::string v1Only = "27 25 0:24 / /sys/fs/cgroup/cpu rw,nosuid - cgroup cgroup rw,cpu\n";

  const auto unified = host::Cgroup2MountOf(unifiedOnly);
  // An assertion, not an expectation, because the next lines dereference the optional.
  ASSERT_TRUE(unified);
  EXPECT_EQ(unified->mountPoint, fs::path("/sys/fs/cgroup"));
  EXPECT_EQ(unified->root, "/");
  const auto mixed = host::Cgroup2MountOf(hybrid);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->mountPoint, fs::path("/sys/fs/cgroup/unified"));
  const auto bound = host::Cgroup2MountOf(boundFromBelow);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->root, "/kubepods/pod1");
  EXPECT_FALSE(host::Cgroup2MountOf(v1Only));
  EXPECT_FALSE(host::Cgroup2MountOf(""));
}

TEST(CpuQuota, ACgroupsDirectoryIsItsPathBelowTheMountsRoot) {
  struct Case {
    std::string root;
    std::string path;
    std::optional<fs::path> dir;
  };
  const std::vector<Case> cases = {
      {"/", "/system.slice/flights.service", fs::path("/cg/system.slice/flights.service")},
      {"/", "/", fs::path("/cg")},
      {"/kubepods/pod1", "/kubepods/pod1", fs::path("/cg")},
      {"/kubepods/pod1", "/kubepods/pod1/app", fs::path("/cg/app")},
      {"/kubepods/pod1", "/kubepods/pod12", std::nullopt},
      {"/kubepods/pod1", "/other", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    EXPECT_EQ(host::CgroupDirectory({"/cg", c.root}, c.path), c.dir);
  }
}

// A directory tree standing for a cgroup2 mount, removed at the end.
class CgroupTree : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs apart, and the first removal clears a tree
  // left by an earlier run that ended before TearDown.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("cpu-quota-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "mount" / "a" / "b" / "c");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Mount() const { return root_ / "mount"; }
  void CpuMax(const fs::path& dir, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next read. Opening truncates, so a second call replaces the quota.
    std::ofstream(dir / "cpu.max") << text;
  }

  fs::path root_;
};

TEST_F(CgroupTree, TheTightestQuotaFromTheCgroupUpToTheMountHolds) {
  const fs::path c = Mount() / "a" / "b" / "c";
  EXPECT_EQ(host::QuotaCpusUpTo(Mount(), c), std::nullopt) << "no cpu.max anywhere";
  CpuMax(c, "max 100000\n");
  CpuMax(Mount() / "a" / "b", "300000 100000\n");
  CpuMax(Mount() / "a", "max 100000\n");
  EXPECT_EQ(host::QuotaCpusUpTo(Mount(), c), 3U) << "a parent's quota limits its children";
  // 3.5 CPUs round up to 4, so the parent's 3 still holds; below, 1.2 rounds to 2 and takes over,
  // until 0.5 in "a" gives 1.
  CpuMax(c, "350000 100000\n");
  EXPECT_EQ(host::QuotaCpusUpTo(Mount(), c), 3U);
  CpuMax(c, "120000 100000\n");
  EXPECT_EQ(host::QuotaCpusUpTo(Mount(), c), 2U);
  CpuMax(Mount() / "a", "50000 100000\n");
  EXPECT_EQ(host::QuotaCpusUpTo(Mount(), c), 1U);
  EXPECT_EQ(host::QuotaCpusUpTo(Mount() / "", c / ""), 1U) << "trailing separators";
}

TEST_F(CgroupTree, NothingAboveTheMountCounts) {
  const fs::path c = Mount() / "a" / "b" / "c";
  // This quota would give 1 if the walk went past the mount, so the expected 4 shows that it stops
  // there.
  CpuMax(root_, "100000 100000\n");  // outside the mount: not a cgroup
  CpuMax(Mount() / "a", "400000 100000\n");
  EXPECT_EQ(host::QuotaCpusUpTo(Mount(), c), 4U);
}

// Runs `body` on a thread of its own pinned to `cpus`, so that the test's
// other threads keep their mask.
template <class Body>
void PinnedTo(const std::vector<int>& cpus, Body body) {
  // Capturing by reference is sound because the join comes before the return. Pid 0 means the
  // calling thread, and a failed assertion leaves only this lambda, skipping the body.
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    body();
  });
  pinned.join();
}

TEST(UsableCpus, FollowTheAffinityMask) {
  const std::vector<int> allowed = testcpus::AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(host::AffinityCpus(), allowed.size());
  // Takes an id from the allowed list, since CPU 0 may be barred to this process.
  PinnedTo({allowed[0]}, [] {
    EXPECT_EQ(host::AffinityCpus(), 1U);
    EXPECT_EQ(host::UsableCpus(), 1U);
  });
  if (allowed.size() < 2) GTEST_SKIP() << "one CPU allowed";
  PinnedTo({allowed[0], allowed[1]}, [] {
    EXPECT_EQ(host::AffinityCpus(), 2U);
    // Only an upper bound, because a quota on the host may lower the count to 1.
    EXPECT_LE(host::UsableCpus(), 2U);
  });
}

}  // namespace
