/*
 * Sums a directory tree depth first, each level returning its subtotal to the level above, and the
 * first error abandons the whole sum so that no partial size is returned.
 */
#include "modules/cache/measure.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "util/error.hpp"

namespace velmora::cache {
namespace {

std::string io_text(std::string_view step, const std::error_code& ec) {
  return std::string(step) + ": " + util::IoError{ec, ""}.to_string();
}

}  // namespace

std::expected<std::uint64_t, std::string> measure_destination_tree(const std::filesystem::path& dir,
                                                                   unsigned depth) {
  namespace fs = std::filesystem;
  // The starting directory is depth 0, so one at depth 16 is still read, while one at depth 17
  // fails even when empty.
  if (depth > kMaxDestinationDepth) {
    return std::unexpected(std::string("destination tree is too deep to verify"));
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_text("read import destination", ec));
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      return std::unexpected(
          io_text("inspect import destination", std::error_code(errno, std::generic_category())));
    }
    std::uint64_t size = 0;
    if (S_ISREG(st.st_mode)) {
      size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      auto sub = measure_destination_tree(entry, depth + 1);
      if (!sub) return sub;
      size = *sub;
    } else {
      continue;
    }
    // Compared by subtraction because total + size could wrap: with total at 2^64 - 6, a size of 5
    // still fits and 6 is refused.
    if (size > UINT64_MAX - total) {
      return std::unexpected(std::string("destination size overflow"));
    }
    total += size;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only ec tells the two apart.
  if (ec) return std::unexpected(io_text("read import destination", ec));
  return total;
}

}  // namespace velmora::cache
