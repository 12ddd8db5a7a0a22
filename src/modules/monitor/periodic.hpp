// The loop shape of the monitor's periodic tasks: the first tick at once, then one per period.
#pragma once

#include <chrono>
#include <functional>

#include "util/task.hpp"

namespace velmora::monitor {

// Runs `tick` at once and then every `period` until `tick` answers false or the task is
// cancelled (the connection's end aborts it). Ticks are scheduled against fixed deadlines; one
// that ran past the next deadline is followed at once by the next, so missed ticks are caught up
// in a burst rather than skipped. Exceptions from `tick` end the loop; the ticks of this folder do
// not throw.
util::Task<void> run_periodically_while(std::chrono::steady_clock::duration period,
                                        std::function<util::Task<bool>()> tick);

// The same for a tick that never asks to stop.
util::Task<void> run_periodically(std::chrono::steady_clock::duration period,
                                  std::function<util::Task<void>()> tick);

}  // namespace velmora::monitor
