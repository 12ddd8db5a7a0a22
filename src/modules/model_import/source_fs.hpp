// The two file-system reads every walk of an import source is made of: a directory's names in
// byte order (walks must be deterministic) and a path's canonical form (links resolved, to judge
// where a link really leads). Any thread; both block on the file system.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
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

// Resolves symbolic links to canonical paths the way realpath(3) does, with the same errors
// (ELOOP past 40 links, ENOENT, ENOTDIR), but at the cost of about one lstat per component of
// the link's own target: the canonical form of each link's directory is computed once and
// remembered, and so are the real directories met on the way. A walk resolving thousands of
// links into one blobs folder then does not re-read every component of every path.
//
// What it remembers is only as fresh as the file system was when it looked: use one per walk.
// Not thread-safe.
class LinkResolver {
 public:
  struct Resolved {
    std::filesystem::path path;  // canonical
    struct stat target {};       // metadata of what it resolves to (links followed)
    std::string text;            // the link's own target text
  };

  // `link` must be a symbolic link (lstat says so); its directory may be any path.
  std::expected<Resolved, std::error_code> resolve(const std::filesystem::path& link);

  // The canonical form of the directory `dir`, remembered: a file that is no link, listed in
  // `dir`, is canonical as this joined with its name.
  std::expected<std::filesystem::path, std::error_code> canonical_dir(
      const std::filesystem::path& dir);

 private:
  // Follows `text` (a link's target) from the canonical directory `base`; `hops` counts the
  // links followed so far.
  std::expected<std::filesystem::path, std::error_code> follow(std::filesystem::path base,
                                                               const std::string& text,
                                                               std::size_t& hops,
                                                               struct stat& last);

  std::unordered_map<std::string, std::filesystem::path> canonical_dirs_;
  std::unordered_set<std::string> real_dirs_;
};

// A link's target text; the error is readlink's.
std::expected<std::string, std::error_code> read_link_text(const std::filesystem::path& link);

}  // namespace velmora::model_import
