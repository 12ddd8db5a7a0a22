// Ending the process from inside its runtime: after a self-update, at the end of a hand-over,
// when an aborted replacement has finished.
#pragma once

namespace velmora::util {

// Ends the process at once with `status`. Called from a runtime thread while the other runtime
// threads still run, std::exit would destroy static objects under them (which crashed the old
// generation at the end of a hand-over instead of letting it exit 0). The log is flushed after
// every line and every descriptor, the node lock's included, is released by the kernel, so
// nothing is lost by skipping the destructors.
[[noreturn]] void exit_process_now(int status);

}  // namespace velmora::util
