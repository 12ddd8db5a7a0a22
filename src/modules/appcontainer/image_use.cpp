/*
 * Keeps one marker file per image reference, named by a hash so that slashes and colons in the
 * reference never reach the path.
 */
#include "modules/appcontainer/image_use.hpp"

#include <system_error>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::docker {

namespace fs = std::filesystem;

fs::path image_use_marker_path(const fs::path& data_dir, std::string_view reference) {
  return data_dir / "image-use" / util::fnv1a64_hex(reference);
}

void record_image_use(const fs::path& data_dir, std::string_view reference) {
  const fs::path marker = image_use_marker_path(data_dir, reference);
  std::error_code ec;
  // `ec` only keeps this from throwing; an existing folder is no error.
  fs::create_directories(marker.parent_path(), ec);
  (void)util::write_file_atomic(marker, reference);
}

}  // namespace velmora::docker
