// The byte-rate limiter of one transfer operation: every chunk a background transfer moves is
// charged here before the transfer moves on, so the operation keeps to its own maximum and to
// the inference-pressure gate (modules/traffic).
//
// Each charge reserves a slot of n / rate seconds on the limiter's time line and waits only until
// its slot begins: after an idle spell the first chunk passes at once, a steady run of charges
// settles at the rate, and a charge sleeps at most once. Concurrent charges of one limiter take
// their slots in arrival order.
//
// A limiter is shared by std::shared_ptr between the transfers of its operation; limit_bandwidth
// and set_bandwidth_limit may be awaited by any task of the runtime, concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "util/task.hpp"

namespace velmora::traffic {
class TrafficState;
}

namespace velmora::bandwidth {

class BandwidthLimiter;

// A limiter whose first charge never waits. An absent or 0 maximum sets no limit of the
// operation's own (the gate's cap still applies). `traffic` must not be null.
std::shared_ptr<BandwidthLimiter> new_bandwidth_limiter(
    std::shared_ptr<traffic::TrafficState> traffic,
    std::optional<std::uint64_t> max_bytes_per_second);

// Charges `bytes` and returns when the caller may move them: at once when neither the operation
// nor the gate limits the rate, else at the start of the charge's slot. While the gate holds
// transfers it waits for as long as the hold lasts. Never fails.
util::Task<void> limit_bandwidth(BandwidthLimiter& limiter, std::uint64_t bytes);

// The charge limit_bandwidth would make when it would return at once, made here without
// waiting: true when `bytes` are charged and may move now. False, with nothing charged, when the
// charge would have to wait (for its slot, for the gate's hold, or behind a queued charge); the
// caller then awaits limit_bandwidth for the same bytes. Callable from any thread, so a blocking
// job can charge the chunks it moves without a trip back to its task for each one.
bool try_limit_bandwidth(BandwidthLimiter& limiter, std::uint64_t bytes);

// The operation's own maximum now: 0 when it has none.
std::uint64_t bandwidth_limit(const BandwidthLimiter& limiter);

// A new maximum (absent: none) for the charges that follow; the backlog reserved at the old
// rate is dropped, so the next charge starts at once. Charges already waiting for their slot keep
// their wait.
util::Task<void> set_bandwidth_limit(BandwidthLimiter& limiter,
                                     std::optional<std::uint64_t> max_bytes_per_second);

}  // namespace velmora::bandwidth
