// Process entry and command line: builds the runtime, answers the
// informational flags, refuses the flags that would weaken the controller
// channel and runs one subcommand. Every outcome ends in one exit status.
#pragma once

#include <string>
#include <vector>

#include "util/task.hpp"

namespace velmora::core {

// Gives each closed standard descriptor /dev/null. A daemon started with a
// closed standard stream would otherwise hand that number to the first file
// it opens, and stray prints (or a read of standard input) would hit it.
void reopen_closed_standard_streams();

// Process entry: standard streams, SIGPIPE, the runtime, then async_main.
int worker_main(int argc, char** argv);

// Runs on the runtime; owns the command line (without the program name).
util::Task<int> async_main(std::vector<std::string> args);

}  // namespace velmora::core
