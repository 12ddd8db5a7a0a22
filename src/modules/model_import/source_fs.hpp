// The two file-system reads every walk of an import source is made of: a directory's names in
// byte order (walks must be deterministic) and a path's canonical form (links resolved, to judge
// where a link really leads). Any thread; both block on the file system.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::model_import {

struct ListingError {
  // False when the directory opened but reading its entries failed part way.
  bool opening = true;
  std::error_code code;
};

// The names of `dir`'s entries except "." and "..", sorted in byte order.
std::expected<std::vector<std::string>, ListingError> sorted_entry_names(
    const std::filesystem::path& dir);

// `path` with every link resolved, absolute and free of "." and "..".
std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path);

}  // namespace velmora::model_import
