// Reads of a mounted-path shared origin for one planned model file.
#pragma once

#include <expected>
#include <filesystem>

#include "modules/cache/origin/file_copy.hpp"
#include "util/task.hpp"

namespace velmora::cache {

// Copies <origin_root>/hub/<repository dir>/snapshots/<revision>/<rel_path> into the partial
// file from copy.resume_from on, in blocks of at most 1 MiB, each paced and written before the
// next is read, then flushes it.
util::Task<std::expected<OriginCopyStats, OriginCopyError>> copy_local_origin_file(
    std::filesystem::path origin_root, OriginFileCopy copy);

}  // namespace velmora::cache
