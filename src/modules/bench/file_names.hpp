// Names of the files a benchmark run writes beside others of its kind.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::bench {

// Milliseconds since the UNIX epoch; 0 for a clock set before it.
std::uint64_t unix_millis();

// unix_millis() when this process started, near enough: before any benchmark of it ran.
std::uint64_t process_start_millis();

// "<pid>-<ms>-<counter>": apart from every other name this suffix gives, in this process (the
// counter) and in another one (the process id), whatever the clock does.
std::string unique_file_suffix();

}  // namespace velmora::bench
