// "cmd:probe_origin": what this node sees of the shared model origin (configured, readable, how
// fast, whether it holds a repository). Changes nothing and never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "module.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::staging {

util::Task<core::ModuleResult> probe_origin(json::Value payload,
                                            std::shared_ptr<core::ModuleContext> context);

// The largest non-empty regular file in the "blobs" directories of a mounted hub, repositories
// taken in byte order of their names; of equal sizes the first met wins. Links are not followed.
// None when there is no such file. Blocks on the file system.
std::optional<std::filesystem::path> largest_hub_blob(const std::filesystem::path& hub);

struct ReadSample {
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds elapsed{0};
};

// Reads `path` from its start in reads of 1 MiB until 8 MiB are in or the file ends, timing the
// reads. None when the file cannot be opened or a read fails. Blocks on the file system.
std::optional<ReadSample> sample_file_read(const std::filesystem::path& path);

// Megabytes (10^6 bytes) per second, rounded to two decimals; a zero time counts as 1 µs.
double read_rate_mbps(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace velmora::staging
