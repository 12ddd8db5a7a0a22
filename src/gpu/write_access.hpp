// Whether GPU clock and power writes can work on this node, and why not. The host status answer
// and the hardware control module report the same verdict, so it is decided here once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/backend.hpp"

namespace velmora::gpu {

inline constexpr std::string_view kProcSelfStatus = "/proc/self/status";

// Where the checks below read the process's status: a host service, so that tests point the
// module host at a fixture instead of the test process's own status.
struct WriteAccessOptions {
  std::filesystem::path status_file{kProcSelfStatus};
};

// The rest of the first line of `status_file` that begins with `prefix`, trimmed; none when the
// file cannot be read or no line matches.
std::optional<std::string> read_proc_status_field(
    std::string_view prefix, const std::filesystem::path& status_file = kProcSelfStatus);

// True only when the effective uid of the "Uid:" line is exactly "0".
bool effective_uid_is_root(const std::filesystem::path& status_file = kProcSelfStatus);

// Why NVML clock and power writes cannot work here, or none when they can: the first of "the
// worker is not running as root", "the worker has no CAP_SYS_ADMIN (…)" (CapEff bit 21),
// "NVML is unavailable: <count error>", "no NVML-capable GPU on this node". Reads a file and asks
// NVML for the GPU count, so it blocks: callers on the runtime go through spawn_blocking.
std::optional<std::string> nvml_write_blocker(
    const GpuBackend& backend, const std::filesystem::path& status_file = kProcSelfStatus);

}  // namespace velmora::gpu
