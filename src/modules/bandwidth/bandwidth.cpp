#include "modules/bandwidth/bandwidth.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>

#include "modules/traffic/traffic.hpp"
#include "util/sync.hpp"

namespace velmora::bandwidth {

using Clock = std::chrono::steady_clock;

class BandwidthLimiter {
 public:
  BandwidthLimiter(std::shared_ptr<traffic::TrafficState> traffic, std::uint64_t max)
      : traffic_(std::move(traffic)), max_bytes_per_second_(max), pacing_point_(Clock::now()) {}

  const std::shared_ptr<traffic::TrafficState> traffic_;
  // 0: no limit of the operation's own.
  std::atomic<std::uint64_t> max_bytes_per_second_;
  // Serves charges in arrival order; held only to read and move the pacing point, never across a
  // sleep.
  util::AsyncMutex mu_;
  // The earliest moment the next charge may begin.
  Clock::time_point pacing_point_;  // guarded by mu_
};

namespace {

// A floor cap binds even an operation without a limit of its own. 0: nothing limits the rate.
std::uint64_t effective_rate(std::uint64_t max, std::optional<std::uint64_t> cap) {
  if (max == 0) return cap.value_or(0);
  return cap ? std::min(max, *cap) : max;
}

// n / rate seconds, rate > 0. Past a century a slot is as good as forever, and the clamp keeps
// the nanosecond count from overflowing.
Clock::duration slot_length(std::uint64_t bytes, std::uint64_t rate) {
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  const double seconds = std::min(static_cast<double>(bytes) / static_cast<double>(rate), kLongest);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

util::Task<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto waiting = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(waiting);
}

}  // namespace

std::shared_ptr<BandwidthLimiter> new_bandwidth_limiter(
    std::shared_ptr<traffic::TrafficState> traffic,
    std::optional<std::uint64_t> max_bytes_per_second) {
  return std::make_shared<BandwidthLimiter>(std::move(traffic), max_bytes_per_second.value_or(0));
}

util::Task<void> limit_bandwidth(BandwidthLimiter& limiter, std::uint64_t bytes) {
  auto gating = traffic::traffic_cap(*limiter.traffic_);
  const std::optional<std::uint64_t> cap = co_await std::move(gating);
  if (effective_rate(limiter.max_bytes_per_second_.load(std::memory_order_acquire), cap) == 0) {
    co_return;
  }
  const Clock::time_point t0 = Clock::now();
  Clock::time_point start;
  {
    std::optional<util::AsyncMutex::Guard> guard = limiter.mu_.try_lock();
    if (!guard) {
      auto locking = limiter.mu_.lock();
      guard.emplace(co_await std::move(locking));
    }
    // Read again: a limit raised or lifted while this charge queued applies to it.
    const std::uint64_t rate =
        effective_rate(limiter.max_bytes_per_second_.load(std::memory_order_acquire), cap);
    if (rate == 0) {
      limiter.pacing_point_ = t0;
      co_return;
    }
    start = std::max(t0, limiter.pacing_point_);
    limiter.pacing_point_ = start + slot_length(bytes, rate);
  }
  if (start > t0) {
    auto sleeping = sleep_until(start);
    co_await std::move(sleeping);
  }
}

bool try_limit_bandwidth(BandwidthLimiter& limiter, std::uint64_t bytes) {
  const traffic::GateState gate = traffic::traffic_gate_state(*limiter.traffic_);
  if (std::holds_alternative<traffic::Hold>(gate)) return false;
  std::optional<std::uint64_t> cap;
  if (const auto* c = std::get_if<traffic::Cap>(&gate)) cap = c->bytes_per_second;
  if (effective_rate(limiter.max_bytes_per_second_.load(std::memory_order_acquire), cap) == 0) {
    return true;
  }
  const Clock::time_point t0 = Clock::now();
  std::optional<util::AsyncMutex::Guard> guard = limiter.mu_.try_lock();
  if (!guard) return false;
  const std::uint64_t rate =
      effective_rate(limiter.max_bytes_per_second_.load(std::memory_order_acquire), cap);
  if (rate == 0) {
    limiter.pacing_point_ = t0;
    return true;
  }
  // A slot that begins later is limit_bandwidth's to wait for; nothing is reserved here.
  if (limiter.pacing_point_ > t0) return false;
  limiter.pacing_point_ = t0 + slot_length(bytes, rate);
  return true;
}

std::uint64_t bandwidth_limit(const BandwidthLimiter& limiter) {
  return limiter.max_bytes_per_second_.load(std::memory_order_acquire);
}

util::Task<void> set_bandwidth_limit(BandwidthLimiter& limiter,
                                     std::optional<std::uint64_t> max_bytes_per_second) {
  limiter.max_bytes_per_second_.store(max_bytes_per_second.value_or(0), std::memory_order_release);
  const Clock::time_point t0 = Clock::now();
  auto locking = limiter.mu_.lock();
  util::AsyncMutex::Guard guard = co_await std::move(locking);
  limiter.pacing_point_ = t0;
}

}  // namespace velmora::bandwidth
