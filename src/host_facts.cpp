#include "host_facts.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

namespace fs = std::filesystem;
using util::trim_unicode;

std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = util::read_file(path, 1 << 20);
  if (!text) return std::nullopt;
  return std::string(trim_unicode(*text));
}

std::optional<std::string> read_small(const fs::path& path) {
  auto text = util::read_file(path, 1 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) out.push_back(line.substr(start, pos - start));
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Walks from `dir` up to (not including) `stop`, taking the smallest
// whole-CPU quota that `read_quota` finds in a level.
template <class ReadQuota>
std::optional<std::uint64_t> min_quota_up(fs::path dir, const fs::path& stop,
                                          ReadQuota&& read_quota) {
  std::optional<std::uint64_t> best;
  const fs::path stop_norm = stop.lexically_normal();
  for (int depth = 0; depth < 64; ++depth) {
    const fs::path norm = dir.lexically_normal();
    if (norm == stop_norm || norm.string().size() < stop_norm.string().size()) break;
    if (auto q = read_quota(norm); q) best = best ? std::min(*best, *q) : *q;
    if (!norm.has_relative_path() || norm.parent_path() == norm) break;
    dir = norm.parent_path();
  }
  return best;
}

std::optional<std::uint64_t> cgroup_v2_quota(const fs::path& cgroup_root, std::string_view group) {
  const fs::path start = cgroup_root / fs::path(std::string(group)).relative_path();
  std::error_code ec;
  if (!fs::exists(start / "cgroup.controllers", ec)) return std::nullopt;
  return min_quota_up(start, cgroup_root, [](const fs::path& dir) -> std::optional<std::uint64_t> {
    auto text = read_small(dir / "cpu.max");
    if (!text) return std::nullopt;
    auto parts = split_ws(util::trim(*text));
    if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
    auto quota = parse_u64(parts[0]);
    auto period = parse_u64(parts[1]);
    if (!quota || !period || *period == 0) return std::nullopt;
    return *quota / *period;
  });
}

std::optional<std::uint64_t> cgroup_v1_quota(const fs::path& proc_root, const fs::path& fs_root,
                                             std::string_view group) {
  auto mountinfo = read_small(proc_root / "self/mountinfo");
  if (!mountinfo) return std::nullopt;
  for (std::string_view line : lines_of(*mountinfo)) {
    const std::size_t sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    auto head = split_ws(line.substr(0, sep));
    auto tail = split_ws(line.substr(sep + 3));
    if (head.size() < 5 || tail.size() < 3 || tail[0] != "cgroup") continue;
    bool has_cpu = false;
    std::string_view opts = tail[2];
    while (!opts.empty()) {
      const std::size_t comma = opts.find(',');
      if (opts.substr(0, comma) == "cpu") has_cpu = true;
      if (comma == std::string_view::npos) break;
      opts.remove_prefix(comma + 1);
    }
    if (!has_cpu) continue;
    std::string_view mount_root = head[3];
    std::string_view rel = group;
    if (mount_root != "/" && rel.starts_with(mount_root)) rel.remove_prefix(mount_root.size());
    const fs::path mount = fs_root / fs::path(std::string(head[4])).relative_path();
    const fs::path start = mount / fs::path(std::string(rel)).relative_path();
    return min_quota_up(start, mount, [](const fs::path& dir) -> std::optional<std::uint64_t> {
      auto quota_text = read_small(dir / "cpu.cfs_quota_us");
      auto period_text = read_small(dir / "cpu.cfs_period_us");
      if (!quota_text || !period_text) return std::nullopt;
      auto quota = parse_u64(util::trim(*quota_text));  // "-1" (unlimited) does not parse
      auto period = parse_u64(util::trim(*period_text));
      if (!quota || !period || *period == 0) return std::nullopt;
      return *quota / *period;
    });
  }
  return std::nullopt;
}

std::uint32_t affinity_count() {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::uint32_t>(count) : 0;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 0;
  }
  return 0;
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// kB to GiB, rounded to one decimal with halves away from zero (std::round's rule).
double rounded_gib(double kib) { return std::round(kib / 1048576.0 * 10.0) / 10.0; }

// The value of a meminfo line: trimmed, without a trailing " kB"; 0 when it is not a number.
double meminfo_value(std::string_view text) {
  text = util::trim(text);
  if (text.ends_with(" kB")) text = util::trim(text.substr(0, text.size() - 3));
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

namespace detail {

// The cgroup CPU quota (whole CPUs, at least 1) of this process, read below
// `proc_root` and `fs_root` (the root the mount points are relative to).
std::optional<std::uint32_t> cgroup_cpu_quota(const fs::path& proc_root, const fs::path& fs_root) {
  auto cgroup = read_small(proc_root / "self/cgroup");
  if (!cgroup) return std::nullopt;
  std::optional<std::uint64_t> quota;
  for (std::string_view line : lines_of(*cgroup)) {
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view id = line.substr(0, c1);
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view group = line.substr(c2 + 1);
    if (id == "0" && controllers.empty()) {
      quota = cgroup_v2_quota(fs_root / "sys/fs/cgroup", group);
      break;
    }
    bool cpu = false;
    std::string_view rest = controllers;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "cpu") cpu = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (cpu) {
      quota = cgroup_v1_quota(proc_root, fs_root, group);
      break;
    }
  }
  if (!quota) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(*quota, 1, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace detail

std::uint32_t logical_cpu_count() {
  std::uint32_t count = affinity_count();
  if (auto quota = detail::cgroup_cpu_quota("/proc", "/"); quota) {
    count = count == 0 ? *quota : std::min(count, *quota);
  }
  return count == 0 ? 1 : count;
}

CpuFacts read_cpu_facts(std::uint32_t logical_count, const fs::path& proc_root) {
  CpuFacts facts;
  facts.physical_cores = logical_count;
  auto text = read_small(proc_root / "cpuinfo");
  if (!text) return facts;
  std::set<std::pair<std::string, std::string>> cores;
  // Views into `text`, which outlives them.
  std::optional<std::string_view> physical_id;
  std::optional<std::string_view> core_id;
  auto end_block = [&] {
    if (physical_id && core_id) cores.emplace(*physical_id, *core_id);
    physical_id.reset();
    core_id.reset();
  };
  for (std::string_view line : lines_of(*text)) {
    if (util::trim(line).empty()) {
      end_block();
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = util::trim(line.substr(0, colon));
    const std::string_view value = trim_unicode(line.substr(colon + 1));
    if (key == "model name" && !facts.model) {
      facts.model = std::string(value);
    } else if (key == "physical id") {
      physical_id = value;
    } else if (key == "core id") {
      core_id = value;
    }
  }
  end_block();
  if (!cores.empty()) facts.physical_cores = static_cast<std::uint32_t>(cores.size());
  return facts;
}

MemoryGb read_memory_gb(const fs::path& proc_root) {
  auto text = read_small(proc_root / "meminfo");
  if (!text) return {};
  double total = 0;
  double available = 0;
  double free = 0;
  for (std::string_view line : lines_of(*text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    if (key != "MemTotal" && key != "MemAvailable" && key != "MemFree") continue;
    const double value = meminfo_value(line.substr(colon + 1));
    if (key == "MemTotal") total = value;
    if (key == "MemAvailable") available = value;
    if (key == "MemFree") free = value;
  }
  if (available <= 0) available = free;
  // A meminfo whose available exceeds its total is broken; it reports nothing in use.
  const double used = total > available ? total - available : 0;
  return MemoryGb{rounded_gib(total), rounded_gib(used), rounded_gib(available)};
}

HostFacts read_host_facts(std::optional<std::string> gpu_vendor,
                          std::optional<std::string> gpu_driver, const fs::path& proc_root) {
  HostFacts facts;
  std::optional<std::string> hostname;
  if (auto v = core::env_non_blank("HOST_HOSTNAME")) hostname = std::string(trim_unicode(*v));
  if (!hostname) {
    if (auto v = read_trimmed(proc_root / "sys/kernel/hostname"); v && !v->empty()) hostname = v;
  }
  if (!hostname) {
    if (auto v = core::env_non_blank("HOSTNAME")) hostname = std::string(trim_unicode(*v));
  }
  facts.hostname = hostname.value_or("unknown");
  const std::string release = read_trimmed(proc_root / "sys/kernel/osrelease").value_or("");
  facts.os = std::string(trim_unicode("Linux " + release));
  facts.arch = std::string(build_arch());
  const std::uint32_t logical = logical_cpu_count();
  CpuFacts cpu = read_cpu_facts(logical, proc_root);
  facts.cpu_model = std::move(cpu.model);
  facts.cpu_cores_physical = cpu.physical_cores;
  facts.cpu_cores_logical = logical;
  const MemoryGb memory = read_memory_gb(proc_root);
  facts.ram_total_gb = memory.total;
  facts.ram_used_gb = memory.used;
  facts.ram_free_gb = memory.free;
  if (gpu_driver) {
    facts.gpu_vendor = std::move(gpu_vendor);
    facts.gpu_driver = std::move(gpu_driver);
  }
  return facts;
}

}  // namespace velmora::link
