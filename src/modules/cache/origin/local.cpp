#include "modules/cache/origin/local.hpp"

namespace velmora::cache {

util::Task<std::expected<OriginCopyStats, OriginCopyError>> copy_local_origin_file(
    std::filesystem::path, OriginFileCopy) {
  co_return std::unexpected(
      OriginCopyError{"origin file copy is not built yet", kOriginFailureCall});
}

}  // namespace velmora::cache
