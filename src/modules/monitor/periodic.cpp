/*
 * Drives a coroutine against fixed deadlines, awaiting each tick before the next so that ticks do
 * not overlap.
 */
#include "modules/monitor/periodic.hpp"

#include <utility>

namespace velmora::monitor {

util::Task<void> run_periodically_while(std::chrono::steady_clock::duration period,
                                        std::function<util::Task<bool>()> tick) {
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    auto ticking = tick();
    if (!co_await std::move(ticking)) co_return;
    // Counted from the last deadline, not from now: with a 2 s period, a first tick of 5 s leaves
    // the deadline 3 s behind, and ticks follow without sleep until it catches up.
    deadline += period;
    const auto wait = deadline - std::chrono::steady_clock::now();
    if (wait > std::chrono::steady_clock::duration::zero()) {
      auto sleeping = util::sleep_for(wait);
      co_await std::move(sleeping);
    }
  }
}

util::Task<void> run_periodically(std::chrono::steady_clock::duration period,
                                  std::function<util::Task<void>()> tick) {
  // The captured `tick` lives in this closure, which the loop's frame holds until the loop ends.
  auto forever = [tick = std::move(tick)]() -> util::Task<bool> {
    auto ticking = tick();
    co_await std::move(ticking);
    co_return true;
  };
  auto loop = run_periodically_while(period, std::move(forever));
  co_await std::move(loop);
}

}  // namespace velmora::monitor
