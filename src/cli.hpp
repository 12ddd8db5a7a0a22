// Process entry and command line: builds the runtime, answers the
// informational flags, refuses the flags that would weaken the controller
// channel and runs one subcommand. Every outcome ends in one exit status.
#pragma once

#include <string>
#include <vector>

#include "util/task.hpp"

namespace velmora::core {

// Process entry: standard streams, SIGPIPE, the runtime, then async_main.
int worker_main(int argc, char** argv);

// Runs on the runtime; owns the command line (without the program name).
util::Task<int> async_main(std::vector<std::string> args);

}  // namespace velmora::core
