// Image-use markers: one small file per image reference whose modification time records when the
// node last used or fetched that image, so the engine-image age sweep keeps what was used lately
// even when no container holds it right now.
//
// Blocking, small file operations; call them from the blocking pool in a task.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::docker {

// <data_dir>/"image-use"/<fnv1a64_hex of the reference's bytes>.
std::filesystem::path image_use_marker_path(const std::filesystem::path& data_dir,
                                            std::string_view reference);

// Writes the marker whole (its content is the reference), creating its folder; refreshes its time
// when it exists. Errors are ignored: a missing marker only makes the image look older.
void record_image_use(const std::filesystem::path& data_dir, std::string_view reference);

}  // namespace velmora::docker
