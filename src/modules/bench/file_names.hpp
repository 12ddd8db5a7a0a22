// Names of the files a benchmark run writes beside others of its kind.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::bench {

// Milliseconds since the UNIX epoch; 0 for a clock set before it.
std::uint64_t unix_millis();

// "<pid>-<ms>-<counter>": apart from every other name this suffix gives, in this process (the
// counter) and in another one (the process id), whatever the clock does.
std::string unique_file_suffix();

}  // namespace velmora::bench
