#include "modules/cache/origin/nfs/stripe.hpp"

#include <utility>

namespace velmora::cache {

util::Task<std::expected<StripedReadStats, std::string>> striped_nfs_read(
    core::NfsOrigin, NfsFileHandle, std::filesystem::path, std::uint64_t, std::uint64_t,
    std::shared_ptr<bandwidth::BandwidthLimiter>, CopyProgressSink, StripedReadTuning) {
  co_return std::unexpected(std::string("nfs origin: striped reads are unavailable"));
}

}  // namespace velmora::cache
