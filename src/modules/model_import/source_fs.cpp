/*
 * Lists directories in a stable order and resolves symbolic links step by step, returning system
 * errors as values. LinkResolver::resolve reads a link's text, gets the canonical form of its
 * parent folder and lets `follow` walk the text from there, recursing for each link met. Canonical
 * folders and confirmed real directories are remembered in the resolver to save system calls, so
 * one resolver suits a tree whose directories do not change while it is in use.
 */
#include "modules/model_import/source_fs.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "util/fs.hpp"

namespace velmora::model_import {

std::expected<std::vector<std::string>, ListingError> sorted_entry_names(
    const std::filesystem::path& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* stream = fd ? util::duplicate_dir_stream(fd.get()) : nullptr;
  if (stream == nullptr) {
    // The flag is true when the directory could not be opened and false when reading it failed
    // later.
    return std::unexpected(ListingError{true, std::error_code(errno, std::generic_category())});
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, &::closedir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(
            ListingError{false, std::error_code(errno, std::generic_category())});
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // readdir promises no order; sorting by bytes makes the result repeatable, with "a10" before
  // "a2".
  std::ranges::sort(names);
  return names;
}

std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the std::free deleter.
  const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr),
                                                        &std::free);
  if (!resolved) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(resolved.get());
}

namespace {

constexpr std::size_t kMaxLinkHops = 40;

std::error_code errno_code(int err = errno) {
  return std::error_code(err, std::generic_category());
}

}  // namespace

std::expected<std::string, std::error_code> read_link_text(const std::filesystem::path& link) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink(link.c_str(), text.data(), text.size());
    if (got < 0) return std::unexpected(errno_code());
    // readlink cuts long text without an error, so a full buffer may be incomplete: a 256-byte
    // target fills the first buffer and is read again with 512.
    if (static_cast<std::size_t>(got) < text.size()) {
      text.resize(static_cast<std::size_t>(got));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

std::expected<std::filesystem::path, std::error_code> LinkResolver::canonical_dir(
    const std::filesystem::path& dir) {
  // Keyed by the path as spelled, so two spellings of one folder take two entries; failures are
  // not remembered.
  if (auto known = canonical_dirs_.find(dir.native()); known != canonical_dirs_.end()) {
    return known->second;
  }
  auto resolved = real_path(dir);
  if (!resolved) return std::unexpected(resolved.error());
  canonical_dirs_.emplace(dir.native(), *resolved);
  return resolved;
}

// `base` must be a canonical directory. `hops` is shared with the recursive calls, which bounds
// link loops, and `last` receives the status of the final target.
std::expected<std::filesystem::path, std::error_code> LinkResolver::follow(
    std::filesystem::path base, const std::string& text, std::size_t& hops, struct stat& last) {
  if (text.empty()) return std::unexpected(errno_code(ENOENT));
  if (text.front() == '/') base = "/";
  std::size_t at = 0;
  bool have_last = false;
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + at, end - at);
    const bool final_part = text.find_first_not_of('/', end) == std::string::npos;
    // "file/" names a directory: a file there is ENOTDIR, as the kernel says.
    const bool must_be_dir = !final_part || end < text.size();
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `base` is canonical, so its parent is what ".." names.
      base = base.parent_path();
      have_last = false;
      continue;
    }
    std::filesystem::path next = base / part;
    // Only names that lstat showed to be directories, not links, are in this set, so the joined
    // path is already canonical.
    if (real_dirs_.contains(next.native())) {
      base = std::move(next);
      have_last = false;
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return std::unexpected(errno_code());
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return std::unexpected(errno_code(ELOOP));
      auto inner = read_link_text(next);
      if (!inner) return std::unexpected(inner.error());
      // A link's text is relative to the folder holding it, so `base` is passed as it stands. `st`
      // is overwritten with the target's status, which makes the directory check below judge the
      // target and not the link.
      auto followed = follow(base, *inner, hops, st);
      if (!followed) return std::unexpected(followed.error());
      next = std::move(*followed);
    } else if (S_ISDIR(st.st_mode)) {
      real_dirs_.insert(next.native());
    }
    if (must_be_dir && !S_ISDIR(st.st_mode)) return std::unexpected(errno_code(ENOTDIR));
    base = std::move(next);
    last = st;
    have_last = true;
  }
  // The target ended on a directory reached by "..", "." or a remembered name: read it now.
  if (!have_last && ::stat(base.c_str(), &last) != 0) return std::unexpected(errno_code());
  return base;
}

std::expected<LinkResolver::Resolved, std::error_code> LinkResolver::resolve(
    const std::filesystem::path& link) {
  auto text = read_link_text(link);
  if (!text) return std::unexpected(text.error());
  // A bare file name has an empty parent path, which stands for the current directory.
  auto dir = canonical_dir(link.parent_path().empty() ? "." : link.parent_path());
  if (!dir) return std::unexpected(dir.error());
  Resolved resolved;
  // The link itself is the first hop, so a chain of 40 links resolves and the 41st gives ELOOP.
  std::size_t hops = 1;
  auto path = follow(std::move(*dir), *text, hops, resolved.target);
  if (!path) return std::unexpected(path.error());
  resolved.path = std::move(*path);
  resolved.text = std::move(*text);
  return resolved;
}

}  // namespace velmora::model_import
