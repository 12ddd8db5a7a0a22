/*
 * Supplies the clock readings and name suffixes that keep one run's files apart from another's and
 * let a later process tell leftovers from its own files.
 */
#include "modules/bench/file_names.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

namespace velmora::bench {

std::uint64_t unix_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

namespace {

// Read once during static initialisation, so a clock set later does not move it.
const std::uint64_t kProcessStartMillis = unix_millis();

}  // namespace

std::uint64_t process_start_millis() { return kProcessStartMillis; }

std::string unique_file_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}-{}-{}", ::getpid(), unix_millis(), counter.fetch_add(1));
}

}  // namespace velmora::bench
