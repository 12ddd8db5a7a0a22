// Counter arithmetic that stops at the largest value instead of wrapping round to a small one.
#pragma once

#include <cstdint>
#include <limits>

namespace velmora::util {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace velmora::util
