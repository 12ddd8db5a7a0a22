/*
 * Scans directories one level deep for cache locations, steps through JSON arrays with a cursor
 * the caller keeps, and compares paths by their text alone, without resolving symlinks.
 */
#include "modules/staging/utilities.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;

// The components that decide equality: "a//b/./c/" and "a/b/c" give the same list.
std::vector<fs::path> significant_components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (part.empty()) continue;
    // A leading "." stays because out is still empty, so "./a" and "a" compare unequal while
    // "/./a" matches "/a".
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

bool dir_has_hub_repos(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A failed open or increment sets ec, which ends the loop instead of throwing.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (std::string_view(it->path().filename().native()).starts_with("models--")) return true;
  }
  return false;
}

std::vector<fs::path> home_hub_candidates(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  for (; !ec && it != fs::directory_iterator() && out.size() < kMaxHomeHubCandidates;
       it.increment(ec)) {
    // The joined path is not checked for existence, and plain files in home also count towards the
    // limit.
    out.push_back(it->path() / ".cache/huggingface");
  }
  return out;
}

std::optional<json::Value> next_critical_entry(std::span<const json::Value> items,
                                               std::size_t& cursor) {
  while (cursor < items.size()) {
    // Advancing before the test keeps the next call from returning the same entry again.
    const json::Value& item = items[cursor++];
    const json::Value* critical = item.find("critical");
    if (critical != nullptr && critical->if_bool() != nullptr && *critical->if_bool()) {
      return item;
    }
  }
  return std::nullopt;
}

bool contains_path(std::span<const fs::path> paths, const fs::path& path) {
  const std::vector<fs::path> wanted = significant_components(path);
  return std::ranges::any_of(paths, [&](const fs::path& candidate) {
    return significant_components(candidate) == wanted;
  });
}

}  // namespace velmora::staging
