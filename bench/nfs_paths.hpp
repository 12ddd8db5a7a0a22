// Paths below an NFS origin's root for the NFS benchmark drivers.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "util/task.hpp"

namespace velmora::bench {

// The handle and attributes of `path` ("/"-separated, relative to the origin root), one LOOKUP
// per component.
inline util::Task<std::expected<cache::NfsFound, std::string>> resolve_nfs_path(
    cache::NfsOrigin& origin, std::string path) {
  cache::NfsFound at{origin.root, cache::NfsAttributes{cache::NfsFileType::kDirectory, 0}};
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty()) continue;
    auto looking = cache::nfs_lookup_path(origin, at.handle, component);
    auto looked = co_await std::move(looking);
    if (!looked) co_return std::unexpected(looked.error());
    auto* found = std::get_if<cache::NfsFound>(&*looked);
    if (found == nullptr) co_return std::unexpected(component + ": not found");
    at = std::move(*found);
  }
  co_return at;
}

}  // namespace velmora::bench
