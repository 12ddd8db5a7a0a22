/*
 * Tests reading a process's start time, in ticks, out of a Linux stat line, and then the lookup by
 * process id. The parser tests build lines by hand to cover odd command names and bad numbers; the
 * last test uses the test process itself and a child that has already ended.
 */
#include "util/proc.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora::util {
namespace {

// "<pid> (<comm>) S" followed by fields 4..21 and then `tail` (field 22 onwards).
std::string stat_line(const std::string& comm, const std::string& tail) {
  // Each filler value equals its field number, so a parser that is one field off would return 21
  // instead of the tail's value.
  std::string line = fmt::format("4711 ({}) S", comm);
  for (int field = 4; field <= 21; ++field) fmt::format_to(std::back_inserter(line), " {}", field);
  return line + tail;
}

TEST(ParseStartTicks, StartTicksComeFromField22) {
  // The command name may hold spaces and parentheses; only the last ")" ends it.
  std::string stat = "4711 (we ird) name) S";
  for (int field = 4; field <= 21; ++field) stat += " " + std::to_string(field);
  EXPECT_EQ(parse_start_ticks(stat + " 987654321 23 24\n"), 987654321u);
  // This line stops after field 21, so there is no number to read.
  EXPECT_EQ(parse_start_ticks(stat), std::nullopt);
  EXPECT_EQ(parse_start_ticks(stat + " 12x"), std::nullopt);
  EXPECT_EQ(parse_start_ticks("no parenthesis"), std::nullopt);
}

TEST(ParseStartTicks, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  // 18446744073709551615 is the largest 64-bit value and must be read exactly; one more overflows
  // and is rejected instead of wrapping to 0.
  const Case cases[] = {
      // A command name that looks like the fields that follow it.
      {stat_line("x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19", " 55 0"), 55},
      {stat_line("()", " 7"), 7},
      {stat_line("a\nb", " 8\n"), 8},
      {stat_line("w", "  \t9"), 9},
      {stat_line("w", " 18446744073709551615"), UINT64_MAX},
      {stat_line("w", " 18446744073709551616"), std::nullopt},
      {stat_line("w", " -5"), std::nullopt},
      {stat_line("w", " +5"), std::nullopt},
      {stat_line("w", ""), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_start_ticks(c.text), c.want) << c.text;
}

TEST(ProcessStartTicks, ReadsLiveProcessesOnly) {
  const auto own = process_start_ticks(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 0u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stream buffers copied from the parent, so the child prints
  // no test output.
  if (child == 0) ::_exit(0);
  // Until it is reaped, an exited child stays as a zombie with an entry in /proc, and the lookup
  // below could still find it.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(process_start_ticks(static_cast<std::uint32_t>(child)), std::nullopt);
}

}  // namespace
}  // namespace velmora::util
