// Stand-in for the byte-rate limiter while it is built elsewhere: the interface only, with
// bodies that never wait. Replaced whole by the real limiter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "util/task.hpp"

namespace velmora::traffic {
class TrafficState;
}  // namespace velmora::traffic

namespace velmora::bandwidth {

class BandwidthLimiter;

std::shared_ptr<BandwidthLimiter> new_bandwidth_limiter(
    std::shared_ptr<traffic::TrafficState> traffic,
    std::optional<std::uint64_t> max_bytes_per_second);

util::Task<void> limit_bandwidth(BandwidthLimiter& limiter, std::uint64_t bytes);

util::Task<void> set_bandwidth_limit(BandwidthLimiter& limiter,
                                     std::optional<std::uint64_t> max_bytes_per_second);

}  // namespace velmora::bandwidth
