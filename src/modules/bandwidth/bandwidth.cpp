// Stand-in: see bandwidth.hpp.
#include "modules/bandwidth/bandwidth.hpp"

namespace velmora::bandwidth {

class BandwidthLimiter {
 public:
  std::uint64_t charged = 0;
};

std::shared_ptr<BandwidthLimiter> new_bandwidth_limiter(std::shared_ptr<traffic::TrafficState>,
                                                        std::optional<std::uint64_t>) {
  return std::make_shared<BandwidthLimiter>();
}

util::Task<void> limit_bandwidth(BandwidthLimiter& limiter, std::uint64_t bytes) {
  limiter.charged += bytes;
  co_return;
}

util::Task<void> set_bandwidth_limit(BandwidthLimiter&, std::optional<std::uint64_t>) { co_return; }

}  // namespace velmora::bandwidth
