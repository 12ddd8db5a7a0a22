// The facts about this machine that registration sends as "serverInfo": host name, kernel,
// architecture, processors (with the control-group CPU quota) and memory.
//
// Every function reads small files under /proc and /sys and the environment: safe from any
// thread, but it blocks on those reads, so call it from the blocking pool (or a subcommand's own
// thread). None of them fails: an unreadable source gives its fall-back. Nothing here throws
// except std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "util/binder.hpp"

namespace velmora::link {

// Absent optionals are written as null.
struct HostFacts {
  std::string hostname;
  std::string os;
  std::string arch;
  std::optional<std::string> cpu_model;
  std::uint32_t cpu_cores_physical = 0;
  std::uint32_t cpu_cores_logical = 0;
  double ram_total_gb = 0;
  double ram_used_gb = 0;
  double ram_free_gb = 0;
  std::optional<std::string> gpu_vendor;
  std::optional<std::string> gpu_driver;
};

// `gpu_vendor` is kept only when `gpu_driver` is present. `proc_root` replaces "/proc" (tests).
HostFacts read_host_facts(std::optional<std::string> gpu_vendor,
                          std::optional<std::string> gpu_driver,
                          const std::filesystem::path& proc_root = "/proc");

// The number of CPUs this process may run on, as `parallelism` reports it (by default
// util::available_cpus: the affinity mask lowered by a cgroup CPU quota, the online count as last
// resort); 1 when the query gives 0.
std::uint32_t logical_cpu_count();
std::uint32_t logical_cpu_count(const std::function<std::size_t()>& parallelism);

struct CpuFacts {
  std::optional<std::string> model;
  std::uint32_t physical_cores = 0;
};
// The processor model and the number of physical cores from a cpuinfo text, read line by line:
// the first "model name" line holding a ":" names the model; a "physical id" line sets the
// current id (or clears it when it has no ":"), and every "core id" line read under a current id
// counts the pair once. No pairs: `logical_count` physical cores (as when the file cannot be
// read, which also gives no model).
CpuFacts read_cpu_facts(std::uint32_t logical_count,
                        const std::filesystem::path& cpuinfo = "/proc/cpuinfo");

struct MemoryGb {
  double total = 0;
  double used = 0;
  double free = 0;
};
// From <proc_root>/meminfo, GiB rounded to one decimal (halves away from zero); free is
// MemAvailable (MemFree when that is missing or 0); all 0 when unreadable.
MemoryGb read_memory_gb(const std::filesystem::path& proc_root = "/proc");

}  // namespace velmora::link

template <>
struct velmora::json::Record<velmora::link::HostFacts> {
  using T = velmora::link::HostFacts;
  static constexpr std::string_view kName = "HostFacts";
  static constexpr auto kFields = std::make_tuple(
      field("hostname", &T::hostname), field("os", &T::os), field("arch", &T::arch),
      field("cpu_model", &T::cpu_model), field("cpu_cores_physical", &T::cpu_cores_physical),
      field("cpu_cores_logical", &T::cpu_cores_logical), field("ram_total_gb", &T::ram_total_gb),
      field("ram_used_gb", &T::ram_used_gb), field("ram_free_gb", &T::ram_free_gb),
      field("gpu_vendor", &T::gpu_vendor), field("gpu_driver", &T::gpu_driver));
};
