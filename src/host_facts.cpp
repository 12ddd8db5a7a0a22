#include "host_facts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "util/cpus.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

namespace fs = std::filesystem;
using util::trim_unicode;

// The /proc files read here are small, except cpuinfo.
constexpr std::size_t kSmallFileCap = 1 << 20;
// cpuinfo grows by one block of about 2 KiB (most of it the flags line) per logical CPU, so a
// host of some 550 CPUs passes a MiB. No host comes near this cap; it only bounds a file that is
// not what it claims to be.
constexpr std::size_t kCpuinfoCap = std::size_t{64} << 20;

std::optional<std::string> read_text(const fs::path& path, std::size_t cap = kSmallFileCap) {
  auto text = util::read_file(path, cap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return std::string(trim_unicode(*text));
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

std::uint32_t logical_cpu_count(const std::function<std::size_t()>& parallelism) {
  const std::size_t count = parallelism();
  if (count == 0) return 1;
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t logical_cpu_count() {
  return logical_cpu_count([] { return util::available_cpus("/proc", "/"); });
}

CpuFacts read_cpu_facts(std::uint32_t logical_count, const fs::path& cpuinfo) {
  CpuFacts facts;
  facts.physical_cores = logical_count;
  auto text = read_text(cpuinfo, kCpuinfoCap);
  if (!text) return facts;
  // The text after the first ":" of a line, trimmed; none when the line has no ":".
  const auto value_of = [](std::string_view line) -> std::optional<std::string_view> {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return trim_unicode(line.substr(colon + 1));
  };
  // The id of the processor block being read: a "physical id" line sets or (without a value)
  // clears it, and each "core id" counts for the id in force when it is read. Views into `text`.
  std::optional<std::string_view> physical_id;
  std::set<std::string> cores;
  for (std::string_view line : util::split_lines(*text)) {
    if (!facts.model && line.starts_with("model name")) {
      if (auto value = value_of(line)) facts.model = std::string(*value);
    }
    if (line.starts_with("physical id")) {
      physical_id = value_of(line);
    } else if (line.starts_with("core id") && physical_id) {
      if (auto core = value_of(line)) cores.insert(fmt::format("{}-{}", *physical_id, *core));
    }
  }
  if (!cores.empty()) facts.physical_cores = static_cast<std::uint32_t>(cores.size());
  return facts;
}

MemoryGb read_memory_gb(const fs::path& proc_root) {
  auto text = read_text(proc_root / "meminfo");
  if (!text) return {};
  double total = 0;
  double available = 0;
  double free = 0;
  for (std::string_view line : util::split_lines(*text)) {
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
  CpuFacts cpu = read_cpu_facts(logical, proc_root / "cpuinfo");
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
