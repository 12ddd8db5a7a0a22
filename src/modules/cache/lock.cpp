/*
 * Builds, writes, finds and removes the marker file beside a repository directory, and uses its
 * presence to choose what may be evicted. Writer, presence test and removal all derive the path
 * through ownership_marker_path, so they agree on one location. The selected-import writer passes
 * the JSON text from write_cache_lock_file to write_in_place, while first_evictable_repo combines
 * the presence test with the names in use. No state is kept in memory between calls.
 */
#include "modules/cache/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "modules/cache/layout.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace velmora::cache {
namespace {

// "models--org--name" -> "org/name"; other names are returned as they are, so they can still
// match a workload that names the directory itself.
std::string repo_id_from_dir_name(std::string_view name) {
  return repo_id_from_hub_dir(name).value_or(std::string(name));
}

std::expected<void, util::IoError> write_in_place(const std::filesystem::path& path,
                                                  std::string_view text) {
  util::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(util::IoError::from_errno(""));
  // A write may accept fewer bytes than asked, so the loop drops the accepted part and continues
  // with the rest; a call interrupted by a signal is repeated.
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno(""));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // release() gives up ownership first, so the destructor does not close the descriptor again, and
  // an error reported by close still reaches the caller.
  if (::close(fd.release()) != 0) return std::unexpected(util::IoError::from_errno(""));
  return {};
}

}  // namespace

std::string_view marker_source_text(MarkerSource source) {
  switch (source) {
    case MarkerSource::kSelectedFolderImport:
      return "selected-folder-import";
    case MarkerSource::kImport:
      return "import";
    case MarkerSource::kSeed:
      return "seed";
    case MarkerSource::kExtra:
      return "extra";
    case MarkerSource::kCopy:
      return "copy";
    case MarkerSource::kOrigin:
      return "origin";
    case MarkerSource::kPeer:
      return "peer";
    case MarkerSource::kUpstream:
      return "upstream";
  }
  return "import";
}

std::filesystem::path ownership_marker_path(const std::filesystem::path& repo_dir) {
  // "/hub/models--org--name" becomes "/hub/models--org--name.vlmr.lock"; joining with "/" would
  // put the marker inside the repository directory instead.
  return std::filesystem::path(repo_dir.native() + ".vlmr.lock");
}

std::string write_cache_lock_file(std::string_view repo_id,
                                  const std::optional<std::string>& revision,
                                  std::string_view node_id, MarkerSource source,
                                  std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  json::OJson marker;
  marker["repo"] = repo_id;
  marker["revision"] = revision ? json::OJson(*revision) : nullptr;
  marker["node_id"] = node_id;
  // Clamped before the cast to unsigned: one second before the epoch counts as -1, which would
  // otherwise become 2^64 - 1.
  marker["staged_at"] = static_cast<std::uint64_t>(std::max<std::int64_t>(secs.count(), 0));
  marker["source"] = marker_source_text(source);
  marker["by"] = "gpu-velmora-worker";
  return json::dump_compact(marker);
}

std::expected<void, std::string> write_selected_import_marker(const std::filesystem::path& repo_dir,
                                                              std::string_view repo_id,
                                                              std::string_view revision,
                                                              std::string_view node_id) {
  const std::string text = write_cache_lock_file(repo_id, std::string(revision), node_id,
                                                 MarkerSource::kSelectedFolderImport);
  if (auto written = write_in_place(ownership_marker_path(repo_dir), text); !written) {
    return std::unexpected("write selected import ownership marker: " +
                           written.error().to_string());
  }
  return {};
}

bool has_ownership_marker(const std::filesystem::path& repo_dir) {
  struct stat st {};
  // Any stat failure, not just a missing file, reads as no marker, so first_evictable_repo then
  // skips the repository unless allow_unmanaged is set.
  return ::stat(ownership_marker_path(repo_dir).c_str(), &st) == 0;
}

void remove_ownership_marker(const std::filesystem::path& repo_dir) {
  ::unlink(ownership_marker_path(repo_dir).c_str());
}

std::optional<CachedRepo> first_evictable_repo(std::span<const CachedRepo> repos,
                                               bool allow_unmanaged,
                                               std::span<const std::string> in_use) {
  for (const CachedRepo& repo : repos) {
    if (!allow_unmanaged && !has_ownership_marker(repo.dir)) continue;
    const std::string id = repo_id_from_dir_name(repo.name);
    // Both spellings protect the repository: for the directory "models--org--name", a workload
    // listing either "org/name" or "models--org--name" keeps it from being chosen.
    const bool used = std::ranges::any_of(
        in_use, [&](const std::string& name) { return name == id || name == repo.name; });
    if (!used) return repo;
  }
  return std::nullopt;
}

}  // namespace velmora::cache
