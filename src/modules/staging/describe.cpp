/*
 * Lists the files of one model snapshot in the primary cache with their sizes and SHA-256 digests.
 * The command checks its payload, holds the model target lock and lets the blocking pool find the
 * snapshot directory of the requested revision. The snapshot is then walked, and the walked paths
 * and sizes decide whether the manifest in the verification marker can be returned as it stands.
 * Otherwise each file is hashed and a new marker is written if possible. Errors are plain strings
 * until the command turns them into module errors.
 */
#include "modules/staging/describe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "module/host.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/model_import/target_lock.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;

// A file or folder whose name starts like this is left out of the listing, together with
// everything below it.
constexpr std::string_view kWorkerFilePrefix = ".vlmr.";

std::string io_failure(const std::error_code& code, std::string context) {
  return util::IoError{code, std::move(context)}.to_string();
}

// `err` is read right after the failed call: formatting the context may change errno.
std::string errno_failure(int err, std::string context) {
  return util::IoError::from_errno(std::move(context), err).to_string();
}

// Both paths canonical: `inner` is `outer` or below it, compared component by component so that
// "/a/bc" is not taken for a child of "/a/b".
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)inner_at;
  // The four-iterator form stops when either path ends. An inner path shorter than the outer one,
  // such as "/a" against "/a/b", leaves the outer unfinished and gives false.
  return outer_end == outer.end();
}

bool has_worker_component(std::string_view relative) {
  for (std::size_t start = 0; start <= relative.size();) {
    // find gives npos for the last component, and min turns that into the end of the string. For
    // "a/.vlmr.x/b" the first round tests "a" (0 to 1) and the second ".vlmr.x" (2 to 9), which
    // matches. Without a match the last round sets `start` past the size and ends the loop.
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, slash - start).starts_with(kWorkerFilePrefix)) return true;
    start = slash + 1;
  }
  return false;
}

bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The marker's manifest names exactly the walked files with their walked sizes, whatever order
// its producer listed them in.
bool lists_exactly(const cache::WeightsManifest& manifest, const std::vector<SnapshotFile>& files) {
  // Equal counts also keep listed[i] in range in the loop below.
  if (manifest.files.size() != files.size()) return false;
  // Pointers are sorted instead of the files, so the manifest keeps its own order and can be
  // returned unchanged. `files` must already be sorted by path, as resolve_model_snapshot leaves
  // it, for the pairwise comparison to work.
  std::vector<const cache::ManifestFile*> listed;
  listed.reserve(manifest.files.size());
  for (const cache::ManifestFile& file : manifest.files) listed.push_back(&file);
  std::ranges::sort(
      listed, {}, [](const cache::ManifestFile* file) -> const std::string& { return file->path; });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (listed[i]->path != files[i].path || listed[i]->size != files[i].size) return false;
  }
  return true;
}

// Hashes one file and refuses the digest if the file visibly changed meanwhile. It is compared
// with the walked size before the hash, and with its own earlier type, size and modification time
// after it.
std::expected<cache::ManifestFile, std::string> hash_snapshot_file(
    const SnapshotFile& file, const SnapshotHashHook& after_hash) {
  struct stat before {};
  if (::stat(file.target.c_str(), &before) != 0) {
    const int err = errno;
    return std::unexpected(
        errno_failure(err, fmt::format("inspect model file {} before hashing", file.path)));
  }
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != file.size) {
    return std::unexpected(fmt::format("model file \"{}\" changed before hashing", file.path));
  }
  std::expected<std::string, util::IoError> digest = util::sha256_file(file.target);
  if (!digest) return std::unexpected(digest.error().to_string());
  // Called between the hash and the second stat, so a change the hook makes to size or time is
  // caught by the check below.
  if (after_hash) after_hash(file.target);
  struct stat after {};
  if (::stat(file.target.c_str(), &after) != 0) {
    const int err = errno;
    return std::unexpected(
        errno_failure(err, fmt::format("inspect model file {} after hashing", file.path)));
  }
  if (!S_ISREG(after.st_mode) || after.st_size != before.st_size || !same_mtime(after, before)) {
    return std::unexpected(fmt::format("model file \"{}\" changed while it was hashed", file.path));
  }
  return cache::ManifestFile{.path = file.path, .sha256 = std::move(*digest), .size = file.size};
}

// Steps 3 to 7 of the command, on the blocking pool: where the snapshot is, then its listing.
std::expected<cache::WeightsManifest, std::string> describe_primary_snapshot(
    const core::ModuleContext& context, const DescribeModelFilesPayload& payload) {
  const cache::CacheRootSet roots = cache::load_cache_roots(context, /*create_default=*/false);
  const fs::path hub = cache::hub_subdir(roots.primary.host_path);
  const fs::path repo = hub / cache::hub_repo_dir_name(payload.hf_repo);
  std::error_code ec;
  const fs::path canonical_hub = fs::canonical(hub, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("resolve primary model hub: {}", util::IoError{ec, {}}.system_message()));
  }
  // canonical fails for a path that does not exist, so this is also the test for whether the model
  // is in the cache.
  const fs::path canonical_repo = fs::canonical(repo, ec);
  if (ec) {
    return std::unexpected(fmt::format("model {} is not present in the primary cache: {}",
                                       payload.hf_repo, util::IoError{ec, {}}.system_message()));
  }
  // The repository entry may be a link. It is followed, but only to a place inside the hub.
  if (!lies_within(canonical_repo, canonical_hub)) {
    return std::unexpected(std::string("model repository resolves outside the primary cache"));
  }
  const std::optional<std::string> held = cache::read_main_revision(canonical_repo);
  if (!held) {
    return std::unexpected(fmt::format("model {} has no complete exact revision", payload.hf_repo));
  }
  if (!util::iequals_ascii(*held, payload.revision)) {
    return std::unexpected(fmt::format("model {} holds revision {}, not {}", payload.hf_repo, *held,
                                       payload.revision));
  }
  // The hub names the snapshot directory as refs/main spells the revision; a request that
  // spells the same commit in another case still means that directory. The requested spelling
  // is the fallback for a hub written by a tool that did it the other way round.
  fs::path snapshot = repo / "snapshots" / *held;
  if (!fs::exists(snapshot, ec)) snapshot = repo / "snapshots" / payload.revision;
  if (!fs::exists(snapshot, ec)) {
    return std::unexpected(
        fmt::format("model {} revision {} is incomplete", payload.hf_repo, payload.revision));
  }
  // Whether the snapshot directory really lies inside the repository is checked in
  // resolve_model_snapshot, after links are resolved.
  return list_model_snapshot_files(repo, snapshot, context.node_id);
}

}  // namespace

std::expected<void, std::string> walk_model_snapshot(const fs::path& root, const fs::path& repo,
                                                     const fs::path& dir, std::uint32_t depth,
                                                     std::vector<SnapshotFile>& files) {
  // The snapshot itself has depth 0, so a folder exactly kMaxSnapshotDepth levels below it is
  // still read and the next level fails the whole walk.
  if (depth > kMaxSnapshotDepth) {
    return std::unexpected(
        fmt::format("model snapshot exceeds the maximum depth of {}", kMaxSnapshotDepth));
  }
  // The entries are collected before any folder is entered, so only one directory is open at a
  // time however deep the recursion goes.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // Catches a failure to open the directory as well as one in the middle of reading it; a partial
  // list is never used.
  if (ec) return std::unexpected(io_failure(ec, "read model snapshot"));
  std::ranges::sort(entries, {},
                    [](const fs::path& entry) -> const std::string& { return entry.native(); });

  // The trailing slash keeps "/r/ab" from matching "/r/abc/x" and leaves relative paths without a
  // leading slash: root "/r/s" and entry "/r/s/a/b.gguf" give "a/b.gguf".
  const std::string root_prefix = root.native() + '/';
  for (const fs::path& entry : entries) {
    if (!entry.native().starts_with(root_prefix)) {
      return std::unexpected(std::string("model snapshot entry escaped its root"));
    }
    const std::string relative = entry.native().substr(root_prefix.size());
    if (!util::is_utf8(relative)) {
      return std::unexpected(std::string("model snapshot path is not valid UTF-8"));
    }
    if (auto canonical = cache::check_canonical_relative_path(relative, "model snapshot file path");
        !canonical) {
      return std::unexpected(std::move(canonical.error()));
    }
    // Comes after the path checks, so a worker file with an invalid name still fails the walk.
    if (has_worker_component(relative)) continue;

    struct stat own {};
    if (::lstat(entry.c_str(), &own) != 0) {
      const int err = errno;
      return std::unexpected(errno_failure(err, "inspect model snapshot entry"));
    }
    if (S_ISDIR(own.st_mode)) {
      if (auto walked = walk_model_snapshot(root, repo, entry, depth + 1, files); !walked) {
        return walked;
      }
      continue;
    }
    // The directories walked are canonical and none of them is a link, so only a link can
    // lead elsewhere; a plain file is its own target and its metadata is already at hand.
    fs::path target = entry;
    struct stat resolved = own;
    if (S_ISLNK(own.st_mode)) {
      target = fs::canonical(entry, ec);
      if (ec) {
        return std::unexpected(
            io_failure(ec, fmt::format("resolve model snapshot file {}", relative)));
      }
      // The limit is the repository and not the snapshot, because snapshot entries normally link
      // to blobs/, which lies beside snapshots/.
      if (!lies_within(target, repo)) {
        return std::unexpected(
            fmt::format("model snapshot file \"{}\" resolves outside its repository", relative));
      }
      if (::stat(target.c_str(), &resolved) != 0) {
        const int err = errno;
        return std::unexpected(
            errno_failure(err, fmt::format("inspect model snapshot file {}", relative)));
      }
    }
    // A link to a directory ends here too: only real directories are entered above, and its
    // resolved type is not a regular file.
    if (!S_ISREG(resolved.st_mode)) {
      return std::unexpected(
          fmt::format("unsupported non-file model snapshot entry \"{}\"", relative));
    }
    // Tested before the insertion, so a snapshot with exactly kMaxSnapshotFiles files is accepted.
    if (files.size() >= kMaxSnapshotFiles) {
      return std::unexpected(
          fmt::format("model snapshot exceeds the limit of {} files", kMaxSnapshotFiles));
    }
    files.push_back(SnapshotFile{.path = relative,
                                 .target = std::move(target),
                                 .size = static_cast<std::uint64_t>(resolved.st_size)});
  }
  return {};
}

std::expected<std::vector<SnapshotFile>, std::string> resolve_model_snapshot(
    const fs::path& repo_dir, const fs::path& snapshot_dir) {
  std::error_code ec;
  const fs::path repo = fs::canonical(repo_dir, ec);
  if (ec) return std::unexpected(io_failure(ec, "resolve model repository"));
  const fs::path snapshot = fs::canonical(snapshot_dir, ec);
  if (ec) return std::unexpected(io_failure(ec, "resolve model snapshot"));
  if (!lies_within(snapshot, repo)) {
    return std::unexpected(std::string("model snapshot resolves outside its repository"));
  }
  std::vector<SnapshotFile> files;
  if (auto walked = walk_model_snapshot(snapshot, repo, snapshot, 0, files); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  // The walk order is not yet the order of the full paths. With a folder "a" and a file "a.b" the
  // walk gives "a/x" before "a.b", but '.' sorts before '/', so "a.b" has to come first.
  // lists_exactly relies on this order.
  std::ranges::sort(files, {}, &SnapshotFile::path);
  return files;
}

std::expected<cache::WeightsManifest, std::string> list_model_snapshot_files(
    const fs::path& repo_dir, const fs::path& snapshot_dir, std::string_view node_id,
    const SnapshotHashHook& after_hash) {
  std::optional<cache::VerificationMarker> marker = cache::read_verification_marker(repo_dir);
  // Only the first half of the decision: the marker must also list exactly the files found by the
  // walk below.
  const bool trusted =
      marker && cache::verification_marker_matches(*marker, marker->manifest, snapshot_dir);

  std::expected<std::vector<SnapshotFile>, std::string> walked =
      resolve_model_snapshot(repo_dir, snapshot_dir);
  if (!walked) return std::unexpected(std::move(walked.error()));
  const std::vector<SnapshotFile>& files = *walked;
  if (trusted && lists_exactly(marker->manifest, files)) return std::move(marker->manifest);

  if (files.empty()) {
    return std::unexpected(std::string("model snapshot contains no transferable files"));
  }
  std::uint64_t total = 0;
  for (const SnapshotFile& file : files) {
    // Written as a subtraction so that the sum cannot overflow. With a limit of 100 and a total of
    // 70, a file of 40 is refused since 40 > 30. The total never passes the limit, so the
    // difference does not wrap.
    if (file.size > kMaxSnapshotBytes - total) {
      return std::unexpected(std::string("model snapshot size exceeds the protocol limit"));
    }
    total += file.size;
  }

  cache::WeightsManifest manifest{
      .version = 1, .files = {}, .total_size = total, .root_sha256 = {}};
  manifest.files.reserve(files.size());
  for (const SnapshotFile& file : files) {
    // One failed file gives up the whole manifest, and no marker is written for it.
    std::expected<cache::ManifestFile, std::string> hashed = hash_snapshot_file(file, after_hash);
    if (!hashed) return std::unexpected(std::move(hashed.error()));
    manifest.files.push_back(std::move(*hashed));
  }
  manifest.root_sha256 = cache::compute_root_sha256(manifest.files);
  // Best effort, after the manifest is complete: without a marker the next request just hashes the
  // files again.
  cache::try_write_verification_marker(repo_dir, manifest, snapshot_dir, node_id);
  return manifest;
}

util::Task<core::ModuleResult> describe_model_files(DescribeModelFilesPayload payload,
                                                    std::shared_ptr<core::ModuleContext> context) {
  // Problems in the payload are reported as bad_payload before any lock is taken; those found
  // later count as failed.
  if (auto checked = check_describe_model_files(payload); !checked) {
    co_return std::unexpected(core::ModuleError::bad_payload(std::move(checked.error())));
  }
  const std::shared_ptr<model_import::ModelTargetLockRegistry> locks =
      context->host->service_or_default<model_import::ModelTargetLockRegistry>();
  std::shared_ptr<model_import::ModelTargetLock> lock = model_import::lock_model_target(
      *locks, model_import::ModelTarget{.repository = payload.hf_repo, .shared = false});
  auto locking = lock->lock();
  const model_import::ModelTargetGuard held = co_await std::move(locking);

  // The payload can be moved into the job now because the lock key above took its own copy of the
  // repository name.
  auto job = [context, payload = std::move(
                           payload)]() -> std::expected<cache::WeightsManifest, std::string> {
    // Turns exceptions from the file-system and library calls into the same string errors the
    // other failures use.
    try {
      return describe_primary_snapshot(*context, payload);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("model description task failed: {}", e.what()));
    }
  };
  auto describing = util::spawn_blocking(std::move(job));
  std::expected<cache::WeightsManifest, std::string> manifest = co_await std::move(describing);
  if (!manifest) co_return std::unexpected(core::ModuleError::failed(std::move(manifest.error())));
  co_return cache::serialize_weights_manifest(*manifest);
}

}  // namespace velmora::staging
