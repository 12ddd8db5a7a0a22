/*
 * Checks what a host reports about itself: name, OS, CPU model, core counts, memory and GPU
 * strings, and how many CPUs the process may use. FakeProc builds a small file tree in a temporary
 * directory, and the readers take its path in place of the live one, so expected values can be
 * worked out by hand. The logical count is the exception: it comes from the running machine, so
 * tests compare it with a second call, inject a source function, or pin a child process.
 * Environment overrides are scoped objects, and their nesting decides which value is in force at
 * each call.
 */
#include "host_facts.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/cpus.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace velmora::link {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// The tree serves as the proc directory in the facts tests and as a whole filesystem root, with
// proc and sys below it, in the cgroup test. The files live as long as the object, so a loop that
// declares one per case starts each case with an empty tree.
struct FakeProc {
  TempDir tmp;
  fs::path root() const { return tmp.path(); }
  // Parent directories are made first because rel may be several levels deep. The cgroup test
  // calls this again with the same path and needs the new text to replace the old.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((tmp / rel).parent_path());
    write_text(tmp / rel, text);
  }
};

TEST(HostFacts, SourcesAndFallbacks) {
  FakeProc proc;
  proc.put("sys/kernel/hostname", "  node-7\n");
  proc.put("sys/kernel/osrelease", "6.1.0-18-amd64\n");
  // Distinct pairs of physical id and core id are counted: 0/0 appears twice, then 0/1 and 1/0,
  // which makes 3 physical cores from 4 processors. The first model name wins and loses its
  // trailing space.
  proc.put("cpuinfo",
           "processor\t: 0\nmodel name\t: Test CPU @ 3GHz \nphysical id\t: 0\ncore id\t: 0\n\n"
           "processor\t: 1\nmodel name\t: Other\nphysical id\t: 0\ncore id\t: 0\n\n"
           "processor\t: 2\nphysical id\t: 0\ncore id\t: 1\n\n"
           "processor\t: 3\nphysical id\t: 1\ncore id\t: 0\n");
  // 16210985 kB divided by 1048576 is 15.46, reported as 15.5. Free memory follows MemAvailable
  // (7.73, so 7.7), not MemFree, which would give 1.0. Used is the difference, also 7.73, and is
  // rounded on its own, so used plus free need not equal the reported total.
  proc.put("meminfo",
           "MemTotal:       16210985 kB\nMemFree:         1000000 kB\n"
           "MemAvailable:    8105492 kB\n");
  // A HOST_HOSTNAME of nothing but whitespace counts as unset, and the kernel's hostname file then
  // comes before HOSTNAME.
  ScopedEnv host("HOST_HOSTNAME", std::string(" \t "));
  ScopedEnv hostname("HOSTNAME", std::string("from-env"));

  HostFacts facts = read_host_facts(std::string("nvidia"), std::string("550.54"), proc.root());
  EXPECT_EQ(facts.hostname, "node-7");
  EXPECT_EQ(facts.os, "Linux 6.1.0-18-amd64");
  EXPECT_FALSE(facts.arch.empty());
  EXPECT_EQ(facts.cpu_model, "Test CPU @ 3GHz");
  EXPECT_EQ(facts.cpu_cores_physical, 3u);
  // The fake cpuinfo lists four processors, but the logical count is taken from the live process,
  // so a fixed number here would fail on other machines.
  EXPECT_EQ(facts.cpu_cores_logical, logical_cpu_count());
  EXPECT_DOUBLE_EQ(facts.ram_total_gb, 15.5);
  EXPECT_DOUBLE_EQ(facts.ram_free_gb, 7.7);
  EXPECT_DOUBLE_EQ(facts.ram_used_gb, 7.7);
  EXPECT_EQ(facts.gpu_vendor, "nvidia");
  EXPECT_EQ(facts.gpu_driver, "550.54");

  // What registration sends as "serverInfo".
  const velmora::json::OJson j = velmora::json::to_json(facts);
  EXPECT_EQ(j["cpu_model"], "Test CPU @ 3GHz");
  EXPECT_EQ(j["cpu_cores_physical"], 3);
  EXPECT_EQ(j["cpu_cores_logical"], logical_cpu_count());
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // The comparison is on a vector, so it fixes the order of the keys as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"hostname", "os", "arch", "cpu_model", "cpu_cores_physical",
                                      "cpu_cores_logical", "ram_total_gb", "ram_used_gb",
                                      "ram_free_gb", "gpu_vendor", "gpu_driver"}));
}

TEST(HostFacts, EmptyProcGivesFallbacks) {
  FakeProc proc;
  // Unsets any value inherited from the caller's environment, which would otherwise hide the
  // HOSTNAME and "unknown" fallbacks tested below.
  ScopedEnv host("HOST_HOSTNAME", std::nullopt);
  {
    ScopedEnv hostname("HOSTNAME", std::string(" env-host "));
    // A vendor without a driver version is dropped, so both GPU fields end up empty. The reverse
    // does not hold: the later call with only a driver keeps "550".
    HostFacts facts = read_host_facts(std::string("nvidia"), std::nullopt, proc.root());
    EXPECT_EQ(facts.hostname, "env-host");
    EXPECT_EQ(facts.os, "Linux");
    EXPECT_EQ(facts.cpu_model, std::nullopt);
    EXPECT_EQ(facts.cpu_cores_physical, facts.cpu_cores_logical);
    EXPECT_EQ(facts.ram_total_gb, 0.0);
    EXPECT_EQ(facts.gpu_vendor, std::nullopt);
    EXPECT_EQ(facts.gpu_driver, std::nullopt);
    EXPECT_TRUE(velmora::json::to_json(facts)["gpu_vendor"].is_null());
  }
  // The block above has ended its own HOSTNAME override by now, so this one starts from the outer
  // environment and removes the last source of a name.
  ScopedEnv hostname("HOSTNAME", std::nullopt);
  HostFacts facts = read_host_facts(std::nullopt, std::string("550"), proc.root());
  EXPECT_EQ(facts.hostname, "unknown");
  EXPECT_EQ(facts.gpu_vendor, std::nullopt);
  EXPECT_EQ(facts.gpu_driver, "550");

  // Nested over the earlier override of the same variable. Locals are destroyed in reverse order,
  // so this one is undone first.
  ScopedEnv set_host("HOST_HOSTNAME", std::string(" outer "));
  EXPECT_EQ(read_host_facts(std::nullopt, std::nullopt, proc.root()).hostname, "outer");
}

TEST(HostFacts, MemoryTable) {
  struct Case {
    const char* meminfo;
    double total, used, free;
  };
  // Without MemAvailable, or with it at 0, free memory falls back to MemFree: in the second row
  // 524288 kB gives 0.5 free and 1.5 used of 2.0. If MemFree cannot be parsed either, free is 0
  // and the whole total counts as used.
  const std::vector<Case> cases = {
      {"MemTotal: 2097152 kB\nMemFree: 1048576 kB\n", 2.0, 1.0, 1.0},
      {"MemTotal: 2097152 kB\nMemFree: 524288 kB\nMemAvailable: 0 kB\n", 2.0, 1.5, 0.5},
      // 1.0999 GiB and 0.0999 GiB round up; 0.25 GiB is a half and goes away from zero.
      {"MemTotal: 1153433 kB\nMemAvailable: 104857 kB\n", 1.1, 1.0, 0.1},
      {"MemTotal:   262144 kB\nMemAvailable: 262144 kB\n", 0.3, 0.0, 0.3},
      {"MemTotal: 2097152 kB\nMemFree: junk\nMemAvailable: 0 kB\n", 2.0, 2.0, 0.0},
      {"garbage", 0, 0, 0},
  };
  for (const Case& c : cases) {
    FakeProc proc;
    proc.put("meminfo", c.meminfo);
    MemoryGb m = read_memory_gb(proc.root());
    EXPECT_DOUBLE_EQ(m.total, c.total) << c.meminfo;
    EXPECT_DOUBLE_EQ(m.used, c.used) << c.meminfo;
    EXPECT_DOUBLE_EQ(m.free, c.free) << c.meminfo;
  }
}

TEST(LogicalCpuCount, CgroupQuotaCapsTheCount) {
  EXPECT_GE(logical_cpu_count(), 1u);
  // The count never drops to 0 even if its source reports 0, so callers may divide by it or size a
  // pool with it.
  EXPECT_EQ(logical_cpu_count([] { return std::size_t{0}; }), 1u) << "a failed query";
  EXPECT_EQ(logical_cpu_count([] { return std::size_t{6}; }), 6u);
  {
    // A cgroup v2 layout. The pod itself has no limit ("max"), so the limit must be found in its
    // parent: 250000 / 100000 is 2.5 CPUs, rounded down to 2.
    FakeProc fs_root;
    fs_root.put("proc/self/cgroup", "0::/kube/pod\n");
    fs_root.put("sys/fs/cgroup/kube/pod/cgroup.controllers", "cpu\n");
    fs_root.put("sys/fs/cgroup/kube/pod/cpu.max", "max 100000\n");
    fs_root.put("sys/fs/cgroup/kube/cpu.max", "250000 100000\n");
    EXPECT_EQ(util::cgroup_cpu_quota(fs_root.root() / "proc", fs_root.root()), 2u);
    EXPECT_EQ(util::available_cpus(fs_root.root() / "proc", fs_root.root()),
              std::min<std::size_t>(util::affinity_cpu_count(), 2));
    // Half a CPU would round down to 0, so the quota is held at a minimum of 1.
    fs_root.put("sys/fs/cgroup/kube/cpu.max", "50000 100000\n");
    EXPECT_EQ(util::cgroup_cpu_quota(fs_root.root() / "proc", fs_root.root()), 1u);
    EXPECT_EQ(util::available_cpus(fs_root.root() / "proc", fs_root.root()), 1u);
    fs_root.put("sys/fs/cgroup/kube/cpu.max", "max 100000\n");
    EXPECT_EQ(util::cgroup_cpu_quota(fs_root.root() / "proc", fs_root.root()), std::nullopt);
    EXPECT_EQ(util::available_cpus(fs_root.root() / "proc", fs_root.root()),
              util::affinity_cpu_count());
  }
  {
    // A cgroup v1 layout. The cpu hierarchy is mounted with /docker as its root, so the process
    // path /docker/abc is found at /abc below the mount point. The memory line and mount must be
    // passed over. 400000 / 100000 gives 4, and a quota of -1 means no limit.
    FakeProc fs_root;
    fs_root.put("proc/self/cgroup", "5:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n");
    fs_root.put("proc/self/mountinfo",
                "30 25 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                "31 25 0:27 /docker /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup "
                "rw,cpu,cpuacct\n");
    fs_root.put("sys/fs/cgroup/cpu,cpuacct/abc/cpu.cfs_quota_us", "400000\n");
    fs_root.put("sys/fs/cgroup/cpu,cpuacct/abc/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(util::cgroup_cpu_quota(fs_root.root() / "proc", fs_root.root()), 4u);
    fs_root.put("sys/fs/cgroup/cpu,cpuacct/abc/cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(util::cgroup_cpu_quota(fs_root.root() / "proc", fs_root.root()), std::nullopt);
  }
}

// Two sockets of eight cores, each core listed twice (two hardware threads per core).
std::string host_facts_two_socket_cpuinfo() {
  std::string text;
  int processor = 0;
  // The thread loop is outermost, so the second 16 blocks repeat the socket and core pairs of the
  // first 16. Duplicates are therefore far apart, and comparing only neighbouring blocks would
  // count 32.
  for (int thread = 0; thread < 2; ++thread) {
    for (int socket = 0; socket < 2; ++socket) {
      for (int core = 0; core < 8; ++core) {
        text += fmt::format(
            "processor\t: {}\nmodel name\t: Xeon Test 8C\nphysical id\t: {}\nsiblings\t: 16\n"
            "core id\t\t: {}\ncpu cores\t: 8\n\n",
            processor++, socket, core);
      }
    }
  }
  return text;
}

TEST(CpuFacts, CpuinfoTable) {
  struct Case {
    const char* name;
    std::string cpuinfo;
    std::optional<std::string> model;
    std::uint32_t physical;
  };
  // An expected count of 4 is the logical count passed in below, used when no pair was found. A
  // pair is recorded when a core id line is met, under the physical id seen last, so line order
  // matters.
  const std::vector<Case> cases = {
      {"two sockets, two threads per core", host_facts_two_socket_cpuinfo(), "Xeon Test 8C", 16},
      {"one core id under two physical ids counts twice",
       "physical id\t: 0\ncore id\t: 3\n\nphysical id\t: 1\ncore id\t: 3\n\n"
       "physical id\t: 1\ncore id\t: 3\n",
       std::nullopt, 2},
      // Without the "-" between them, "0" and "13" would make the same key as "01" and "3".
      {"key keeps its separator", "physical id: 0\ncore id: 13\nphysical id: 01\ncore id: 3\n",
       std::nullopt, 2},
      {"core id before any physical id adds nothing", "core id\t: 5\nphysical id\t: 0\n",
       std::nullopt, 4},
      {"only the core ids after a physical id count",
       "core id\t: 5\nphysical id\t: 0\ncore id\t: 0\n", std::nullopt, 1},
      {"a blank line keeps the id; a core id counts under the id in force",
       "processor: 0\ncore id: 1\nphysical id: 0\n\nprocessor: 1\ncore id: 2\nphysical id: 0\n",
       std::nullopt, 1},
      {"physical id without a colon clears the current id",
       "physical id\t: 0\nphysical id\ncore id\t: 0\n", std::nullopt, 4},
      {"core ids after the clearing line add nothing",
       "physical id\t: 0\ncore id\t: 0\nphysical id\ncore id\t: 1\ncore id\t: 2\n", std::nullopt,
       1},
      {"core id without a colon adds nothing", "physical id: 0\ncore id 1\ncore id: 2\n",
       std::nullopt, 1},
      {"model name without a colon passed over, the next taken",
       "model name\tunknown\nmodel name\t:  Ryzen Test \t\nmodel name\t: Later\n", "Ryzen Test", 4},
      {"empty model name is a model", "model name\t:\nmodel name\t: Later\n", "", 4},
      {"prefixes are tested on the untrimmed line",
       "  model name: Indented\n physical id: 0\n core id: 0\n", std::nullopt, 4},
      {"trimmed values make one key", "physical id:  0 \ncore id: 7\nphysical id: 0\ncore id:7 \n",
       std::nullopt, 1},
      {"no physical id lines: the logical count", "processor\t: 0\ncore id\t: 0\n", std::nullopt,
       4},
      {"empty file", "", std::nullopt, 4},
  };
  for (const Case& c : cases) {
    FakeProc proc;
    proc.put("cpuinfo", c.cpuinfo);
    const CpuFacts facts = read_cpu_facts(4, proc.root() / "cpuinfo");
    EXPECT_EQ(facts.model, c.model) << c.name;
    EXPECT_EQ(facts.physical_cores, c.physical) << c.name;
  }

  FakeProc empty;
  const CpuFacts unreadable = read_cpu_facts(4, empty.root() / "cpuinfo");
  EXPECT_EQ(unreadable.model, std::nullopt);
  EXPECT_EQ(unreadable.physical_cores, 4u);
  EXPECT_EQ(read_cpu_facts(3, empty.root()).physical_cores, 3u) << "a directory is unreadable";
}

// Two sockets of 160 cores with two threads each, every block carrying a flags line as long as a
// current x86 server's: 640 blocks, well over a MiB.
std::string host_facts_large_host_cpuinfo() {
  std::string flags;
  // The loop ends once the text reaches 1600 bytes, which happens at 1606. Over 640 blocks that is
  // 1027840 bytes, slightly less than a MiB, and the other fields carry the file past it.
  for (int i = 0; flags.size() < 1600; ++i) flags += fmt::format(" feature_{}", i);
  std::string text;
  int processor = 0;
  for (int thread = 0; thread < 2; ++thread) {
    for (int socket = 0; socket < 2; ++socket) {
      for (int core = 0; core < 160; ++core) {
        text += fmt::format(
            "processor\t: {}\nvendor_id\t: AuthenticAMD\nmodel name\t: EPYC Test 160C\n"
            "physical id\t: {}\nsiblings\t: 320\ncore id\t\t: {}\ncpu cores\t: 160\n"
            "flags\t\t:{}\n\n",
            processor++, socket, core, flags);
      }
    }
  }
  return text;
}

TEST(CpuFacts, AHostOfSixHundredFortyCpusIsReadWhole) {
  const std::string cpuinfo = host_facts_large_host_cpuinfo();
  ASSERT_GT(cpuinfo.size(), std::size_t{1} << 20);
  FakeProc proc;
  proc.put("cpuinfo", cpuinfo);
  // Two sockets of 160 cores make 320, which differs from the 640 passed in, so falling back to
  // the logical count would fail here.
  const CpuFacts facts = read_cpu_facts(640, proc.root() / "cpuinfo");
  EXPECT_EQ(facts.model, "EPYC Test 160C");
  EXPECT_EQ(facts.physical_cores, 320u);
}

TEST(LogicalCpuCount, FollowsTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(mine), &mine), 0);
  // The quota (if any) already lowers available_cpus(): pinning to no more than that many CPUs
  // leaves the mask as the binding limit.
  const std::size_t want = std::min<std::size_t>(4, util::available_cpus());
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  std::size_t taken = 0;
  // CPU numbers in the inherited mask may have gaps, so the pinned set is picked from CPUs present
  // in it and not simply from 0 upwards.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < want; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  }
  ASSERT_EQ(taken, want);

  // The mask is changed in a child so that the test process keeps its own affinity for the tests
  // that follow.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // An exit status carries only 8 bits, so the count is capped at 199, which also keeps it apart
  // from 200, the code for a failed pinning. _exit skips the exit handlers and stream flushing the
  // child inherited from the parent.
  if (child == 0) {
    // Only plain system calls and the count itself run here; the exit code carries the answer.
    if (::sched_setaffinity(0, sizeof(pinned), &pinned) != 0) ::_exit(200);
    ::_exit(static_cast<int>(std::min<std::uint32_t>(logical_cpu_count(), 199)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only after a normal exit, so a child ended by a signal must be
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 200) << "sched_setaffinity failed in the child";
  EXPECT_EQ(static_cast<std::size_t>(WEXITSTATUS(status)), want);
}

}  // namespace
}  // namespace velmora::link
