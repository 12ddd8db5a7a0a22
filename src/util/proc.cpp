/*
 * Extracts a process's start time from its /proc stat text by stepping over whitespace-separated
 * fields; an unreadable file and malformed text both come back as nullopt.
 */
#include "util/proc.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace velmora::util {

std::optional<std::uint64_t> parse_start_ticks(std::string_view stat_text) {
  const auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_text.substr(close + 1);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  // Field 3 (the state) is the first after the ')'; field 22 is the twentieth.
  for (int index = 0;; ++index) {
    const auto begin = rest.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    // When no space follows the field, find_first_of gives npos; min turns that into the remaining
    // length, so a final field still parses.
    const auto end = std::min(rest.find_first_of(kSpace), rest.size());
    if (index == 19) {
      std::uint64_t ticks = 0;
      const char* last = rest.data() + end;
      auto [ptr, ec] = std::from_chars(rest.data(), last, ticks);
      // from_chars stops at the first non-digit, so "12x" leaves ptr short of last and is
      // rejected; a value too large for 64 bits sets ec.
      if (ec != std::errc() || ptr != last) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(end);
  }
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  auto text = read_file(fmt::format("/proc/{}/stat", pid), 64 * 1024);
  if (!text) return std::nullopt;
  return parse_start_ticks(*text);
}

}  // namespace velmora::util
