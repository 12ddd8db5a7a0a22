// How many processors this process can put to work: the one answer for the runtime's thread
// count and for the processor facts the worker reports.
//
// Every function reads the kernel's answers (sched_getaffinity, sysconf, small files under /proc
// and the cgroup file system): safe from any thread, cheap, none fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace velmora::util {

// CPUs in this process's affinity mask; 0 when the kernel does not say.
std::size_t affinity_cpu_count();

// The control-group CPU quota in whole CPUs (rounded down, at least 1); none when no level of the
// process's group sets one or it cannot be read. cgroup v2: the smallest "cpu.max" from the
// process's group up to the root; v1: "cpu.cfs_quota_us" / "cpu.cfs_period_us" the same way below
// the cpu controller's mount. Reads <proc_root>/self/cgroup (and /self/mountinfo for v1), and
// the cgroup files below `fs_root`, the root the mount points are relative to.
std::optional<std::size_t> cgroup_cpu_quota(const std::filesystem::path& proc_root,
                                            const std::filesystem::path& fs_root);

// The affinity mask lowered by the cgroup quota; the online CPU count stands in for a mask the
// kernel does not give. At least 1. available_cpus() (util/runtime.hpp) asks the real system.
std::size_t available_cpus(const std::filesystem::path& proc_root,
                           const std::filesystem::path& fs_root);

}  // namespace velmora::util
