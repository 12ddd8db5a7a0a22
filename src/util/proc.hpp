// Facts about processes read from /proc.
//
// Safe to call from any thread; process_start_ticks blocks on a (small, in-memory) file read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::util {

// Field 22 of a /proc/<pid>/stat text: the process's start time in clock ticks after boot,
// which together with the pid tells a process from a later one that reuses its pid. The command
// name (field 2) may hold spaces and parentheses, so fields are counted from after the last ')'.
// None when the text has no ')' or too few fields, or the field is not a decimal number.
std::optional<std::uint64_t> parse_start_ticks(std::string_view stat_text);

// parse_start_ticks of /proc/<pid>/stat; none when that cannot be read (no such process).
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

}  // namespace velmora::util
