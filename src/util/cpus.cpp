/*
 * Works out a CPU count by taking the process's affinity mask and lowering it to the control-group
 * quota. The quota path starts at self/cgroup, whose lines show whether the v2 or the v1 reader
 * applies; both hand a starting directory and a per-level reader to one shared upward walk.
 * Failures travel as empty optionals or a zero count, so each stage falls back instead of
 * reporting an error. Nothing is cached: each call reads the files again.
 */
#include "util/cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::util {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_small(const fs::path& path) {
  auto text = read_file(path, 1 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Accepts only text that is a number from end to end: "100000" parses, while "max", "-1", an empty
// string or a trailing newline gives none. Callers therefore trim or split file contents first.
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

// Compares whole items, so "cpuset,cpuacct" does not contain "cpu", which a plain substring search
// would find.
bool comma_list_has(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Walks from `dir` up to (not including) `stop`, taking the smallest whole-CPU quota that
// `read_quota` finds in a level: a parent's limit binds every group below it.
template <class ReadQuota>
std::optional<std::uint64_t> min_quota_up(fs::path dir, const fs::path& stop,
                                          ReadQuota&& read_quota) {
  std::optional<std::uint64_t> best;
  const fs::path stop_norm = stop.lexically_normal();
  for (int depth = 0; depth < 64; ++depth) {
    const fs::path norm = dir.lexically_normal();
    // The length test ends the walk when ".." parts in the group path have led outside `stop`,
    // where equality would never be reached.
    if (norm == stop_norm || norm.string().size() < stop_norm.string().size()) break;
    // A level without a readable quota is skipped rather than ending the walk, since a parent may
    // still set one.
    if (auto q = read_quota(norm); q) best = best ? std::min(*best, *q) : *q;
    if (!norm.has_relative_path() || norm.parent_path() == norm) break;
    dir = norm.parent_path();
  }
  return best;
}

std::optional<std::uint64_t> cgroup_v2_quota(const fs::path& cgroup_root, std::string_view group) {
  // For group "/" the relative path is empty and the join leaves a trailing slash, which compares
  // unequal to `cgroup_root`. The walk then reads the root's own cpu.max once before it stops.
  const fs::path start = cgroup_root / fs::path(std::string(group)).relative_path();
  std::error_code ec;
  if (!fs::exists(start / "cgroup.controllers", ec)) return std::nullopt;
  return min_quota_up(start, cgroup_root, [](const fs::path& dir) -> std::optional<std::uint64_t> {
    auto text = read_small(dir / "cpu.max");
    if (!text) return std::nullopt;
    auto parts = split_ws(trim(*text));
    if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
    auto quota = parse_u64(parts[0]);
    auto period = parse_u64(parts[1]);
    if (!quota || !period || *period == 0) return std::nullopt;
    // Integer division drops the fraction: "150000 100000" gives 1 and "50000 100000" gives 0,
    // which cgroup_cpu_quota() raises to 1.
    return *quota / *period;
  });
}

std::optional<std::uint64_t> cgroup_v1_quota(const fs::path& proc_root, const fs::path& fs_root,
                                             std::string_view group) {
  auto mountinfo = read_small(proc_root / "self/mountinfo");
  if (!mountinfo) return std::nullopt;
  for (std::string_view line : split_lines(*mountinfo)) {
    // The number of optional fields before " - " varies, so the file system type and its options
    // can only be found by counting from the separator.
    const std::size_t sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    auto head = split_ws(line.substr(0, sep));
    auto tail = split_ws(line.substr(sep + 3));
    if (head.size() < 5 || tail.size() < 3 || tail[0] != "cgroup") continue;
    if (!comma_list_has(tail[2], "cpu")) continue;
    std::string_view mount_root = head[3];
    std::string_view rel = group;
    // The mount may expose only a subtree: with root "/a" and group "/a/b", the files lie under
    // "b" below the mount point.
    if (mount_root != "/" && rel.starts_with(mount_root)) rel.remove_prefix(mount_root.size());
    const fs::path mount = fs_root / fs::path(std::string(head[4])).relative_path();
    const fs::path start = mount / fs::path(std::string(rel)).relative_path();
    return min_quota_up(start, mount, [](const fs::path& dir) -> std::optional<std::uint64_t> {
      auto quota_text = read_small(dir / "cpu.cfs_quota_us");
      auto period_text = read_small(dir / "cpu.cfs_period_us");
      if (!quota_text || !period_text) return std::nullopt;
      auto quota = parse_u64(trim(*quota_text));  // "-1" (unlimited) does not parse
      auto period = parse_u64(trim(*period_text));
      if (!quota || !period || *period == 0) return std::nullopt;
      return *quota / *period;
    });
  }
  return std::nullopt;
}

}  // namespace

std::size_t affinity_cpu_count() {
  // The kernel rejects masks smaller than its own; grow until it accepts one.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    // Saved before CPU_FREE, which may overwrite errno.
    const int err = errno;
    const std::size_t count = rc == 0 ? static_cast<std::size_t>(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (err != EINVAL) return 0;
  }
  return 0;
}

std::optional<std::size_t> cgroup_cpu_quota(const fs::path& proc_root, const fs::path& fs_root) {
  auto cgroup = read_small(proc_root / "self/cgroup");
  if (!cgroup) return std::nullopt;
  std::optional<std::uint64_t> quota;
  for (std::string_view line : split_lines(*cgroup)) {
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    // Only the first two colons separate fields; a group path may itself contain colons.
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view group = line.substr(c2 + 1);
    if (id == "0" && controllers.empty()) {
      quota = cgroup_v2_quota(fs_root / "sys/fs/cgroup", group);
      break;
    }
    if (comma_list_has(controllers, "cpu")) {
      quota = cgroup_v1_quota(proc_root, fs_root, group);
      // The first line that matches decides, even when its group yields no quota.
      break;
    }
  }
  if (!quota) return std::nullopt;
  return static_cast<std::size_t>(std::max<std::uint64_t>(*quota, 1));
}

std::size_t available_cpus(const fs::path& proc_root, const fs::path& fs_root) {
  std::size_t count = affinity_cpu_count();
  if (count == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<std::size_t>(online) : 0;
  }
  if (auto quota = cgroup_cpu_quota(proc_root, fs_root); quota) {
    // A mask of 8 CPUs with a quota of 2 gives 2; a count of 0 means unknown, so it must not win
    // the minimum.
    count = count == 0 ? *quota : std::min(count, *quota);
  }
  return std::max<std::size_t>(count, 1);
}

}  // namespace velmora::util
