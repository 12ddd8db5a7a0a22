// Two helpers of the model import into the primary hub: how many bytes an existing destination
// tree holds, and which import unit the operator selected. Both are synchronous; the measurement
// blocks on the file system (run it on the blocking pool) and changes nothing on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::cache {

// Directory levels below the starting directory that the measurement descends.
inline constexpr unsigned kMaxDestinationDepth = 16;

// The sum of the sizes of the regular files under `dir`, found without following symbolic links
// (a link adds nothing, whatever it points to). Callers pass depth 0. Stops at the first error:
// "destination tree is too deep to verify" below kMaxDestinationDepth levels, "read import
// destination: <error>" when a directory cannot be listed, "inspect import destination:
// <error>" when an entry cannot be examined, "destination size overflow" past 2^64 - 1 bytes.
std::expected<std::uint64_t, std::string> measure_destination_tree(const std::filesystem::path& dir,
                                                                   unsigned depth);

// A copy of the first unit, in list order, with at least one of its `unit_ids` in `selected`.
template <typename Unit>
std::optional<Unit> find_selected_unit(const std::vector<Unit>& units,
                                       const std::set<std::string, std::less<>>& selected) {
  for (const Unit& unit : units) {
    for (const auto& id : unit.unit_ids) {
      if (selected.contains(id)) return unit;
    }
  }
  return std::nullopt;
}

}  // namespace velmora::cache
