#include "host_facts.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/json.hpp"

namespace velmora::link {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

struct FakeProc {
  TempDir tmp;
  fs::path root() const { return tmp.path(); }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((tmp / rel).parent_path());
    write_text(tmp / rel, text);
  }
};

TEST(HostFacts, SourcesAndFallbacks) {
  FakeProc proc;
  proc.put("sys/kernel/hostname", "  node-7\n");
  proc.put("sys/kernel/osrelease", "6.1.0-18-amd64\n");
  proc.put("cpuinfo",
           "processor\t: 0\nmodel name\t: Test CPU @ 3GHz \nphysical id\t: 0\ncore id\t: 0\n\n"
           "processor\t: 1\nmodel name\t: Other\nphysical id\t: 0\ncore id\t: 0\n\n"
           "processor\t: 2\nphysical id\t: 0\ncore id\t: 1\n\n"
           "processor\t: 3\nphysical id\t: 1\ncore id\t: 0\n");
  proc.put("meminfo",
           "MemTotal:       16210985 kB\nMemFree:         1000000 kB\n"
           "MemAvailable:    8105492 kB\n");
  ScopedEnv host("HOST_HOSTNAME", std::string(" \t "));
  ScopedEnv hostname("HOSTNAME", std::string("from-env"));

  HostFacts facts = read_host_facts(std::string("nvidia"), std::string("550.54"), proc.root());
  EXPECT_EQ(facts.hostname, "node-7");
  EXPECT_EQ(facts.os, "Linux 6.1.0-18-amd64");
  EXPECT_FALSE(facts.arch.empty());
  EXPECT_EQ(facts.cpu_model, "Test CPU @ 3GHz");
  EXPECT_EQ(facts.cpu_cores_physical, 3u);
  EXPECT_EQ(facts.cpu_cores_logical, logical_cpu_count());
  EXPECT_DOUBLE_EQ(facts.ram_total_gb, 15.5);
  EXPECT_DOUBLE_EQ(facts.ram_free_gb, 7.7);
  EXPECT_DOUBLE_EQ(facts.ram_used_gb, 7.7);
  EXPECT_EQ(facts.gpu_vendor, "nvidia");
  EXPECT_EQ(facts.gpu_driver, "550.54");

  const velmora::json::OJson j = velmora::json::to_json(facts);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"hostname", "os", "arch", "cpu_model", "cpu_cores_physical",
                                      "cpu_cores_logical", "ram_total_gb", "ram_used_gb",
                                      "ram_free_gb", "gpu_vendor", "gpu_driver"}));
}

TEST(HostFacts, EmptyProcGivesFallbacks) {
  FakeProc proc;
  ScopedEnv host("HOST_HOSTNAME", std::nullopt);
  {
    ScopedEnv hostname("HOSTNAME", std::string(" env-host "));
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
  ScopedEnv hostname("HOSTNAME", std::nullopt);
  HostFacts facts = read_host_facts(std::nullopt, std::string("550"), proc.root());
  EXPECT_EQ(facts.hostname, "unknown");
  EXPECT_EQ(facts.gpu_vendor, std::nullopt);
  EXPECT_EQ(facts.gpu_driver, "550");

  ScopedEnv set_host("HOST_HOSTNAME", std::string(" outer "));
  EXPECT_EQ(read_host_facts(std::nullopt, std::nullopt, proc.root()).hostname, "outer");
}

TEST(HostFacts, MemoryTable) {
  struct Case {
    const char* meminfo;
    double total, used, free;
  };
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
  {
    FakeProc fs_root;
    fs_root.put("proc/self/cgroup", "0::/kube/pod\n");
    fs_root.put("sys/fs/cgroup/kube/pod/cgroup.controllers", "cpu\n");
    fs_root.put("sys/fs/cgroup/kube/pod/cpu.max", "max 100000\n");
    fs_root.put("sys/fs/cgroup/kube/cpu.max", "250000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(fs_root.root() / "proc", fs_root.root()), 2u);
    fs_root.put("sys/fs/cgroup/kube/cpu.max", "50000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(fs_root.root() / "proc", fs_root.root()), 1u);
    fs_root.put("sys/fs/cgroup/kube/cpu.max", "max 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(fs_root.root() / "proc", fs_root.root()), std::nullopt);
  }
  {
    FakeProc fs_root;
    fs_root.put("proc/self/cgroup", "5:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n");
    fs_root.put("proc/self/mountinfo",
                "30 25 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                "31 25 0:27 /docker /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup "
                "rw,cpu,cpuacct\n");
    fs_root.put("sys/fs/cgroup/cpu,cpuacct/abc/cpu.cfs_quota_us", "400000\n");
    fs_root.put("sys/fs/cgroup/cpu,cpuacct/abc/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(fs_root.root() / "proc", fs_root.root()), 4u);
    fs_root.put("sys/fs/cgroup/cpu,cpuacct/abc/cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(detail::cgroup_cpu_quota(fs_root.root() / "proc", fs_root.root()), std::nullopt);
  }
}

}  // namespace
}  // namespace velmora::link
