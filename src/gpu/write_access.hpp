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

// The rest of the first line of `status_file` that begins with `prefix`, trimmed; none when the
// file cannot be read or no line matches.
std::optional<std::string> read_proc_status_field(
    std::string_view prefix, const std::filesystem::path& status_file = kProcSelfStatus);

// True only when the effective uid of the "Uid:" line is exactly "0".
bool effective_uid_is_root(const std::filesystem::path& status_file = kProcSelfStatus);

// Why NVML clock and power writes cannot work here, or none when they can.
std::optional<std::string> nvml_write_blocker(
    const GpuBackend& backend, const std::filesystem::path& status_file = kProcSelfStatus);

}  // namespace velmora::gpu
