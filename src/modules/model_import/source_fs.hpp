// The file-system reads every walk of an import source is made of: a directory's names in byte
// order (walks must be deterministic), metadata, and a path's canonical form (links resolved, to
// judge where a link really leads). Any thread; all block on the file system.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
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

// The reads of one walk of an import source, each done once: a path's metadata (lstat), a
// directory's sorted names, a link's resolution. The folder probe measures a repository and then
// plans it, visiting the same entries twice; with one reader for both, every file's metadata is
// read from the disk once and every link resolved once.
//
// Links resolve to canonical paths the way realpath(3) does, with the same errors (ELOOP past 40
// links, ENOENT, ENOTDIR), but from the remembered canonical form of the link's directory and
// the remembered metadata of the components on the way: resolving thousands of links into one
// blobs folder costs about one lstat each, not one per component of every path.
//
// What it remembers is only as fresh as the file system was when it looked: use one per walk
// (or per repository) and drop it. Not thread-safe.
class SourceReader {
 public:
  struct Resolved {
    std::filesystem::path path;  // canonical
    struct stat target {};       // metadata of what it resolves to (links followed)
    std::string text;            // the link's own target text
  };

  // lstat of `path`, or its errno.
  std::expected<struct stat, int> metadata(const std::filesystem::path& path);

  // sorted_entry_names of `dir`.
  std::expected<std::vector<std::string>, ListingError> entries(const std::filesystem::path& dir);

  // `link` must be a symbolic link (lstat says so); its directory may be any path.
  std::expected<Resolved, std::error_code> resolve(const std::filesystem::path& link);

  // The canonical form of the directory `dir`: a file that is no link, listed in `dir`, is
  // canonical as this joined with its name.
  std::expected<std::filesystem::path, std::error_code> canonical_dir(
      const std::filesystem::path& dir);

 private:
  // Follows `text` (a link's target) from the canonical directory `base`; `hops` counts the
  // links followed so far.
  std::expected<std::filesystem::path, std::error_code> follow(std::filesystem::path base,
                                                               const std::string& text,
                                                               std::size_t& hops,
                                                               struct stat& last);

  std::unordered_map<std::string, std::expected<struct stat, int>> metadata_;
  std::unordered_map<std::string, std::expected<std::vector<std::string>, ListingError>> entries_;
  std::unordered_map<std::string, std::expected<Resolved, std::error_code>> links_;
  std::unordered_map<std::string, std::filesystem::path> canonical_dirs_;
};

// A link's target text; the error is readlink's.
std::expected<std::string, std::error_code> read_link_text(const std::filesystem::path& link);

}  // namespace velmora::model_import
