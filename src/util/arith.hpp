// Arithmetic that stops at a bound instead of wrapping round to a small or past value.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace velmora::util {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A wait the controller gave in milliseconds, bounded to a year so that adding it to a clock's
// now() cannot overflow (from about 9.2e12 ms the nanosecond sum wraps to a time long past). Every
// such wait runs under a worker time-out far shorter than the bound.
constexpr std::chrono::milliseconds bounded_wait_ms(std::uint64_t ms) {
  constexpr std::uint64_t kYearMs = std::uint64_t{365} * 24 * 60 * 60 * 1000;
  return std::chrono::milliseconds(std::min(ms, kYearMs));
}

}  // namespace velmora::util
