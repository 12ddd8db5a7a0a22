/*
 * Splits a path at its slashes and refuses it at the first piece that is not an ordinary name; the
 * error names the path's role, not the path itself.
 */
#include "modules/cache/relative_path.hpp"

#include <fmt/format.h>

namespace velmora::cache {
namespace {

bool is_canonical_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // For the last piece `slash` is npos and substr clamps the count; "a/b/" ends in an empty
    // piece and is refused.
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::expected<void, std::string> check_canonical_relative_path(std::string_view path,
                                                               std::string_view what) {
  if (is_canonical_relative(path)) return {};
  return std::unexpected(fmt::format("invalid {}: expected a canonical relative path", what));
}

}  // namespace velmora::cache
