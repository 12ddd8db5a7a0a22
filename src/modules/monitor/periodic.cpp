#include "modules/monitor/periodic.hpp"

namespace velmora::monitor {

util::Task<void> run_periodically(std::chrono::steady_clock::duration period,
                                  std::function<util::Task<void>()> tick) {
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    auto ticking = tick();
    co_await std::move(ticking);
    deadline += period;
    const auto wait = deadline - std::chrono::steady_clock::now();
    if (wait > std::chrono::steady_clock::duration::zero()) {
      auto sleeping = util::sleep_for(wait);
      co_await std::move(sleeping);
    }
  }
}

}  // namespace velmora::monitor
