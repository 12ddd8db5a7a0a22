/*
 * Serves the commands that audit and delete model repositories in the primary hub and on the
 * shared origin. Each command reads its payload, runs blocking file work through
 * util::spawn_blocking and awaits the result; local errors travel as prefixed strings until
 * failure() wraps them. The local deletions check ownership and workload references under the
 * model target lock and register the hub write only around the removal. A completed removal ends
 * in after_deletion_refresh and a reply with the freed size. The origin command uses neither lock
 * nor census, but drops the cached origin answers before it collects the inventory again.
 */
#include "modules/staging/deletions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "module/host.hpp"
#include "modules/cache/blob_links.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/dir_scan.hpp"
#include "modules/cache/eviction.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/origin/seed_error.hpp"
#include "modules/cache/origin/mod.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/seed.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/cache/status.hpp"
#include "modules/cache/watch.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/staging/census.hpp"
#include "modules/staging/models_events.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/weights/weights.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::staging {

namespace fs = std::filesystem;

namespace {

using Context = std::shared_ptr<core::ModuleContext>;

constexpr std::string_view kModelsPrefix = "models--";
constexpr std::string_view kInUse = "model is referenced by a running workload";

core::ModuleResult failure(std::string text) {
  return std::unexpected(core::ModuleError::failed(std::move(text)));
}

// Null stands both for an absent key and for a value that is not a string, so callers report
// either one as a missing field. The pointer is borrowed: the payload has to stay alive while it
// is used.
const std::string* text_of(const json::Value& payload, std::string_view key) {
  const json::Value* value = payload.find(key);
  return value != nullptr ? value->if_string() : nullptr;
}

// The empty context leaves only the system's own message, because each caller puts its error
// prefix in front.
std::string system_error_text(const std::error_code& ec) {
  return util::IoError{ec, {}}.system_message();
}

// The primary root and its hub, read afresh for every command.
struct PrimaryHub {
  // Kept beside the hub because delete_origin_model reads the shared origin from it and then hands
  // the whole set to the inventory.
  cache::CacheRootSet roots;
  fs::path hub;
};

util::Task<PrimaryHub> load_primary_hub(Context context) {
  // The context is captured by value, so the job shares ownership of it while it runs on the
  // blocking pool.
  auto loading = util::spawn_blocking([context] {
    cache::CacheRootSet roots = cache::load_cache_roots(*context);
    // Derived before `roots` is moved into the result, since it reads the primary path out of it.
    fs::path hub = cache::hub_subdir(roots.primary.host_path);
    return PrimaryHub{std::move(roots), std::move(hub)};
  });
  co_return co_await std::move(loading);
}

// Waits for the primary target of `repo_id` as every other writer of it does.
util::Task<model_import::ModelTargetGuard> hold_primary_target(Context context,
                                                               std::string repo_id) {
  const std::shared_ptr<model_import::ModelTargetLockRegistry> locks =
      context->host->service_or_default<model_import::ModelTargetLockRegistry>();
  // The second field is `shared`; false selects the node's own copy. describe_model_files builds
  // the same key, so a listing and a deletion of one model exclude each other.
  const std::shared_ptr<model_import::ModelTargetLock> lock =
      model_import::lock_model_target(*locks, model_import::ModelTarget{std::move(repo_id), false});
  // The guard goes back to the caller, so the caller's scope decides how long the target stays
  // held. The local deletions keep it in `held` until the coroutine ends, which covers the closing
  // refresh too.
  auto locking = lock->lock();
  co_return co_await std::move(locking);
}

// The registration lasts as long as the returned guard. Callers therefore keep the guard in a
// block that holds just the removal, and it is gone before the models event is sent.
cache::HubWriteGuard register_write(const Context& context, std::string_view repo_id) {
  return context->host->service_or_default<cache::HubWriteRegistry>()->register_hub_write(repo_id);
}

// The repository id of a "cmd:delete_cached_model*" payload, refused before anything is locked
// when it is missing or holds a control character (a NUL would cut the path short at the system
// call and name another repository than the one locked and checked).
std::expected<std::string, std::string> payload_repo_id(const json::Value& payload) {
  const std::string* repo_id = text_of(payload, "repoId");
  if (repo_id == nullptr) return std::unexpected(std::string("repoId is required"));
  if (auto checked = check_no_control_characters(*repo_id, "repoId"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The id is returned untrimmed and may still be empty. Each caller trims it for its own
  // emptiness check.
  return *repo_id;
}

// Modification time in whole milliseconds: 12 s and 345678901 ns give 12000 + 345 = 12345. A time
// before the epoch becomes 0, because the negative seconds would wrap to a huge value in the
// unsigned result.
std::uint64_t modified_millis(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// ---- the audit ---------------------------------------------------------------------------------

json::OJson audit_primary_hub(const fs::path& hub) {
  std::vector<std::string> names = cache::list_hub_repos(hub);
  // Sorted so that the reply lists the models in the same order from one audit to the next,
  // whatever order the directory scan gives.
  std::sort(names.begin(), names.end());
  json::OJson models = json::OJson::array();
  double total_gb = 0;
  for (const std::string& name : names) {
    const fs::path dir = hub / name;
    struct stat st {};
    // lstat does not follow links, so a link placed in the hub is left out of the audit, as is an
    // entry that vanished since the listing.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::optional<std::string> repo_id = cache::repo_id_from_hub_dir(name);
    if (!repo_id) continue;
    const bool owned = cache::has_ownership_marker(dir);
    // Only an owned repository has its private identity looked at; an unowned one is listed
    // anyway, with the reason "unowned".
    const bool invalid = owned && private_identity_invalid(dir, *repo_id);
    // The exact opposite of the ownership refusal in delete_unowned_model: what is listed here
    // passes that check there, as long as nothing changes in between.
    if (owned && !invalid) continue;
    // Measured only for entries that are reported, since walking a whole model tree is the
    // expensive part of the audit.
    const double size_gb = cache::gigabytes(cache::dir_tree_bytes(dir));
    const std::optional<std::string> revision = cache::read_main_revision(dir);
    json::OJson entry = json::OJson::object();
    entry["hfRepo"] = *repo_id;
    // An explicit null tells the reader that refs/main gave no revision, so the key is present in
    // each entry.
    entry["revision"] = revision ? json::OJson(*revision) : json::OJson(nullptr);
    entry["path"] = dir.string();
    entry["sizeGb"] = size_gb;
    // This is the time of the repository directory itself, which changes when entries directly
    // inside it are added or removed, not when a file deeper down is written.
    entry["lastModifiedAt"] = modified_millis(st);
    entry["reason"] = invalid ? "private_identity_invalid" : "unowned";
    models.push_back(std::move(entry));
    total_gb += size_gb;
  }
  json::OJson reply = json::OJson::object();
  reply["models"] = std::move(models);
  reply["totalGb"] = total_gb;
  return reply;
}

// ---- "cmd:delete_unowned_model"
// ------------------------------------------------------------------

// The selected directory, canonical, with the repository id its name gives.
struct SelectedModel {
  fs::path dir;
  // Taken from the canonical directory name and not from the requested path. If the request goes
  // through a link, the lock, the census check and the removal still concern the directory the
  // link leads to.
  std::string repo_id;
};

// Accepts only a direct child of the hub. Links and ".." are resolved on both sides before the
// parents are compared: with the hub at /data/hub, /data/hub/x/../models--a--b passes if x is a
// real folder there, while /data/hub/models--a--b/snapshots fails because its parent is the
// repository. Each refusal has its own prefix.
std::expected<SelectedModel, std::string> resolve_unowned_path(const fs::path& hub,
                                                               const fs::path& path) {
  std::error_code ec;
  const fs::path canonical_hub = fs::canonical(hub, ec);
  if (ec) return std::unexpected("unowned_primary_unavailable: " + system_error_text(ec));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since building the message below allocates and may overwrite errno.
    const int err = errno;
    return std::unexpected("unowned_path_unavailable: " +
                           system_error_text(std::error_code(err, std::generic_category())));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        std::string("unowned_path_not_directory: selected path is not a model directory"));
  }
  const fs::path dir = fs::canonical(path, ec);
  if (ec) return std::unexpected("unowned_path_unavailable: " + system_error_text(ec));
  if (dir.parent_path() != canonical_hub) {
    return std::unexpected(
        std::string("unowned_path_outside_primary: selected path is not in the primary hub"));
  }
  const std::string name = dir.filename().string();
  // The prefix has 8 characters, so a name needs at least 9: a bare "models--" is refused here
  // because no repository part follows it.
  if (!util::is_utf8(name) || name.size() <= kModelsPrefix.size() ||
      !name.starts_with(kModelsPrefix)) {
    return std::unexpected(
        std::string("unowned_path_not_model: selected directory is not a models--* entry"));
  }
  // The right prefix does not yet make a valid name; the conversion back to a repository id can
  // still refuse it.
  std::optional<std::string> repo_id = cache::repo_id_from_hub_dir(name);
  if (!repo_id) {
    return std::unexpected(std::string("unowned_path_not_model: invalid model directory name"));
  }
  return SelectedModel{dir, std::move(*repo_id)};
}

// ---- "cmd:delete_cached_model" and its files variant --------------------------------------------

// Why a cached model may not be deleted, or none. `exists` false: the directory is absent.
struct CachedModelCheck {
  bool exists = false;
  // Set only together with `exists`. The callers send the text on unchanged as the failure of the
  // command.
  std::optional<std::string> refusal;
  fs::path dir;  // the repository's directory in the primary hub
};

// The first failing check decides the text: presence, then directory, then ownership, then
// references. A model that is both unowned and in use is thus reported as unowned. `dir` is left
// empty here and filled in by check_primary_model.
CachedModelCheck check_cached_model(const fs::path& repo_dir, std::string_view repo_id,
                                    const cache::WorkloadCensus& census) {
  struct stat st {};
  // A failed stat yields the default result, absent and without a refusal, which both cached
  // deletions answer as a success with nothing freed.
  if (::stat(repo_dir.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return {true, "cached_path_not_directory: not a model directory"};
  if (!cache::has_ownership_marker(repo_dir)) {
    return {true,
            "cached_model_unowned: model has no .vlmr.lock marker; use the unowned-model audit"};
  }
  if (cache::repo_in_reference_list(repo_id, census)) {
    return {true, fmt::format("cached_model_in_use: {}", kInUse)};
  }
  return {true, std::nullopt};
}

// The checks of a cached deletion on the repository's directory in the primary hub.
util::Task<CachedModelCheck> check_primary_model(Context context, std::string repo_id,
                                                 cache::WorkloadCensus census) {
  auto loading = load_primary_hub(context);
  const PrimaryHub primary = co_await std::move(loading);
  const fs::path repo_dir = primary.hub / cache::hub_repo_dir_name(repo_id);
  // Capturing by reference is enough, because the coroutine stays suspended with these locals in
  // its frame until the job has finished.
  auto checking = util::spawn_blocking([&repo_dir, &repo_id, &census] {
    CachedModelCheck check = check_cached_model(repo_dir, repo_id, census);
    // Filled in for an absent model as well: the callers name the path in their reply, and
    // delete_cached_model also clears a leftover marker through it.
    check.dir = repo_dir;
    return check;
  });
  co_return co_await std::move(checking);
}

// The snapshot folders of the open snapshots/ directory: real folders only, a link in the place
// of one is never entered.
std::vector<std::string> snapshot_folders(int snapshots_fd) {
  // The names are gathered completely before the caller removes anything. Pruning can take a whole
  // snapshot folder away, and the directory should not be read while it changes.
  std::vector<std::string> names;
  // Opening "." gives the scan a descriptor of its own, so the read position of `snapshots_fd`
  // stays where it was.
  const util::UniqueFd listing = cache::open_dir_at(snapshots_fd, ".", false);
  if (!listing) return names;
  cache::scan_dir(listing.get(), [&](const cache::ScannedEntry& entry) {
    struct stat st {};
    if (::fstatat(snapshots_fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      names.emplace_back(entry.name);
    }
  });
  return names;
}

// Used for blob removal errors, which carry a path and a code. They get the same prefix as the
// errors for snapshot entries, so the command reports one kind of failure for both.
std::string files_delete_failure(const fs::path& path, const std::error_code& code) {
  return "cached_files_delete_failed: " +
         util::IoError{code, "remove " + path.string()}.to_string();
}

// Deletes the files of one GGUF group from every snapshot of `repo_dir`; the bytes they held.
// Files are reached only through real folders of the repository: one behind a directory link is
// not touched. A snapshot entry that links into blobs/ takes its blob with it unless another link
// still leads there, so the space reported as freed is freed.
std::expected<std::uint64_t, std::string> delete_group_files(const fs::path& repo_dir,
                                                             std::string_view group_key) {
  auto opened = cache::SnapshotEntryRemoval::open(repo_dir);
  if (!opened) {
    // A repository without the needed folders has no files to delete, which counts as success with
    // zero bytes.
    if (opened.error().is_not_found()) return 0;
    return std::unexpected("cached_files_delete_failed: " + opened.error().to_string());
  }
  cache::SnapshotEntryRemoval& removal = *opened;
  const fs::path snapshots = repo_dir / "snapshots";
  std::uint64_t freed = 0;
  // Two phases: this loop removes the matching entries from every snapshot folder it can open, and
  // only then does the sweep below decide which blobs may go.
  for (const std::string& snapshot : snapshot_folders(removal.snapshots_fd())) {
    const util::UniqueFd snapshot_fd =
        cache::open_dir_at(removal.snapshots_fd(), snapshot.c_str(), false);
    if (!snapshot_fd) continue;
    for (const std::string& file : cache::list_gguf_weight_files(snapshots / snapshot)) {
      // The group derived from the file name is compared as a whole, so a key that is merely the
      // beginning of another group's key does not match that group.
      if (cache::split_gguf_shard_name(file) != group_key) continue;
      const fs::path relative(file);
      const fs::path folder = relative.parent_path();
      util::UniqueFd below;
      int dir_fd = snapshot_fd.get();
      // The listing gives paths relative to the snapshot. "Q4/model.gguf" splits into the folder
      // "Q4", opened below the snapshot, and the name "model.gguf"; a plain "model.gguf" has an
      // empty folder and is removed through the snapshot's own descriptor.
      if (!folder.empty()) {
        auto entered = util::open_directory_below(snapshot_fd.get(), folder, snapshots / snapshot);
        if (!entered) continue;
        // `below` owns the descriptor that `dir_fd` only borrows, so it has to stay in scope until
        // the entry is removed.
        below = std::move(*entered);
        dir_fd = below.get();
      }
      const std::string name = relative.filename().native();
      struct stat st {};
      // Must come before the removal, while the name still resolves. Flag 0 follows the link, so
      // the size is that of the blob and not of the link itself. A dangling link leaves `sized`
      // false: the entry is still removed but adds nothing to the total.
      const bool sized = ::fstatat(dir_fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
      if (auto removed = removal.remove_entry(dir_fd, snapshot / folder, name); !removed) {
        // Somebody else already took the entry away; that is no failure, and its size is not
        // counted.
        if (removed.error().is_not_found()) continue;
        return std::unexpected("cached_files_delete_failed: " + removed.error().to_string());
      }
      if (sized) freed += static_cast<std::uint64_t>(st.st_size);
      // A folder that cannot be removed only stays behind.
      (void)cache::prune_empty_folders_below(removal.snapshots_fd(), snapshot / folder, snapshots);
    }
  }
  // Runs once after all snapshots are done. Two snapshots can link to the same blob, and during
  // the loop the second link would still hold it in place.
  if (auto swept = removal.remove_unreferenced_blobs(); !swept) {
    // When the remaining links cannot be searched every blob stays: freeing less than reported
    // is better than taking content a link still leads to.
    if (swept.error().kind == cache::BlobSweepError::Kind::kReferences) return freed;
    return std::unexpected(files_delete_failure(swept.error().path, swept.error().code));
  }
  return freed;
}

// Points refs/main at the newest remaining snapshot when the one it names is gone. The file is
// replaced by a rename, so a reader never sees it empty or half-written.
std::expected<void, std::string> repair_main_ref(const fs::path& repo_dir) {
  const fs::path snapshots = repo_dir / "snapshots";
  // While the named snapshot still exists the ref stays as it is, even if newer snapshots are
  // there. It can be gone because pruning removes a snapshot folder together with its last file.
  if (const std::optional<std::string> revision = cache::read_main_revision(repo_dir)) {
    std::error_code ec;
    if (fs::is_directory(snapshots / *revision, ec)) return {};
  }
  std::optional<std::string> newest;
  std::uint64_t newest_ms = 0;
  std::error_code ec;
  for (fs::directory_iterator it(snapshots, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::uint64_t ms = modified_millis(st);
    // With folder times 1000, 3000 and 3000 the third one wins: on a tie the later entry in
    // directory order is taken, and that order is not specified.
    if (!newest || ms >= newest_ms) {
      newest = it->path().filename().string();
      newest_ms = ms;
    }
  }
  // With no snapshot folder left there is nothing to point at, so refs/main is left untouched and
  // the repair still succeeds.
  if (!newest) return {};
  const fs::path refs = repo_dir / "refs";
  // Needed when refs/ is missing, since the write below puts its file into that directory. An
  // existing directory is not an error.
  fs::create_directories(refs, ec);
  if (ec) return std::unexpected("cached_files_refs_repair_failed: " + system_error_text(ec));
  std::expected<void, util::WriteError> written = util::write_file_atomic(refs / "main", *newest);
  if (!written) {
    return std::unexpected("cached_files_refs_repair_failed: " + written.error().to_string());
  }
  return {};
}

// ---- "cmd:delete_origin_model"
// -------------------------------------------------------------------

std::expected<bool, std::string> delete_mounted_origin_repo(const fs::path& origin_root,
                                                            std::string_view repo_id) {
  const fs::path repo_dir = cache::hub_subdir(origin_root) / cache::hub_repo_dir_name(repo_id);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is missing still counts as
  // present and gets removed.
  const bool existed = fs::exists(fs::symlink_status(repo_dir, ec));
  if (existed) {
    std::expected<void, util::IoError> removed = util::remove_tree(repo_dir);
    if (!removed) return std::unexpected("delete shared repo: " + removed.error().to_string());
  }
  // The marker is removed after the tree and also when there was no tree, so one left behind alone
  // is cleared as well. A missing marker (ENOENT) is fine.
  const fs::path marker = cache::ownership_marker_path(repo_dir);
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    return std::unexpected("delete shared ownership marker: " +
                           system_error_text(std::error_code(err, std::generic_category())));
  }
  // Tells whether the repository was there; a marker removed on its own does not count as a
  // deletion.
  return existed;
}

// Every failure is an origin call's: the controller learns that the origin failed, not this node.
util::Task<std::expected<bool, cache::SeedError>> delete_nfs_origin_repo(core::NfsOrigin settings,
                                                                         std::string repo_id) {
  auto opening = cache::open_nfs_origin(std::move(settings));
  std::expected<cache::NfsOrigin, std::string> opened = co_await std::move(opening);
  // No origin was opened, so this early return has nothing to close.
  if (!opened) co_return std::unexpected(cache::SeedError::origin_call(std::move(opened.error())));
  cache::NfsOrigin origin = std::move(*opened);
  const std::string name = cache::hub_repo_dir_name(repo_id);

  // From here on errors are stored in `outcome` instead of being returned, so that every branch
  // reaches close_nfs_origin below. The initial false is the answer when the origin has no "hub"
  // directory: nothing was deleted, and that is no error.
  std::expected<bool, std::string> outcome = false;
  auto finding_hub = cache::nfs_lookup_dir(origin, origin.root, "hub");
  std::expected<std::optional<cache::NfsFileHandle>, std::string> hub =
      co_await std::move(finding_hub);
  if (!hub) {
    outcome = std::unexpected(std::move(hub.error()));
  } else if (*hub) {
    auto finding = cache::nfs_lookup_path(origin, **hub, name);
    std::expected<cache::NfsLookup, std::string> found = co_await std::move(finding);
    if (!found) {
      outcome = std::unexpected(std::move(found.error()));
    } else {
      // Any other lookup result means the repository is absent; the marker is then still removed,
      // and the answer is false.
      const bool existed = std::holds_alternative<cache::NfsFound>(*found);
      // Starts out as success, so that the marker step below also runs when there is no tree to
      // remove.
      std::expected<void, std::string> removed;
      if (existed) {
        auto removing = cache::nfs_remove_tree(origin, **hub, name);
        removed = co_await std::move(removing);
      }
      // The marker goes only after the tree is gone. If removing the tree fails, the marker stays
      // in place and the error is passed on.
      if (removed) {
        // Named: the task reads the name only once it runs.
        const std::string marker = fmt::format("{}.vlmr.lock", name);
        auto unmarking = cache::nfs_remove_file(origin, **hub, marker);
        removed = co_await std::move(unmarking);
      }
      if (removed) {
        outcome = existed;
      } else {
        outcome = std::unexpected(std::move(removed.error()));
      }
    }
  }
  // Awaited before the outcome is looked at, so the origin is closed after a failure just as after
  // a success.
  auto closing = cache::close_nfs_origin(std::move(origin));
  co_await std::move(closing);
  if (!outcome)
    co_return std::unexpected(cache::SeedError::origin_call(std::move(outcome.error())));
  co_return *outcome;
}

}  // namespace

bool private_identity_invalid(const fs::path& repo_dir, std::string_view repo_id) {
  if (!repo_id.starts_with("vlmr/")) return false;
  const std::optional<std::string> revision = cache::read_main_revision(repo_dir);
  if (!revision) return true;
  return !cache::read_private_metadata(repo_dir, repo_id, *revision).has_value();
}

json::OJson freed_space_reply(const fs::path& path, double freed_gb) {
  json::OJson reply = json::OJson::object();
  reply["path"] = path.string();
  reply["freedGb"] = freed_gb;
  return reply;
}

util::Task<void> after_deletion_refresh(Context context) {
  auto emitting = emit_models_event(context, "removed");
  co_await std::move(emitting);
  auto refreshing = cache::refresh_cache_report(context);
  co_await std::move(refreshing);
}

util::Task<core::ModuleResult> list_unowned_models(json::Value, Context context) {
  auto loading = load_primary_hub(context);
  const PrimaryHub primary = co_await std::move(loading);
  // The hub path is copied into the job, which therefore does not depend on `primary`.
  auto auditing = util::spawn_blocking([hub = primary.hub] { return audit_primary_hub(hub); });
  co_return co_await std::move(auditing);
}

util::Task<core::ModuleResult> delete_unowned_model(json::Value payload, Context context) {
  const std::string* path = text_of(payload, "path");
  if (path == nullptr) co_return failure("path is required");
  // The target lock needs the repository id, which is known only once the path is resolved. The
  // census is therefore taken before the lock here, while the two cached deletions take it after.
  auto taking = census_for_deletion(context);
  std::expected<WorkloadCensus, std::string> census = co_await std::move(taking);
  if (!census) co_return failure(std::move(census.error()));
  // A copy of its own, without surrounding white space. A path of nothing but spaces passes the
  // null check above and is refused as empty below.
  const std::string selected(util::trim_unicode(*path));
  if (selected.empty()) co_return failure("unowned_path_required: path is required");
  // The file system would see the path cut at the NUL: another folder than the one named.
  if (selected.find('\0') != std::string::npos) {
    co_return failure("unowned_path_invalid: path must not contain a NUL byte");
  }

  auto loading = load_primary_hub(context);
  const PrimaryHub primary = co_await std::move(loading);
  // Resolving touches the disk, so it runs on the blocking pool; the job gets its own copies of
  // the hub and the path.
  auto resolving = util::spawn_blocking(
      [hub = primary.hub, selected] { return resolve_unowned_path(hub, selected); });
  std::expected<SelectedModel, std::string> model = co_await std::move(resolving);
  if (!model) co_return failure(std::move(model.error()));

  // A staging of the same model may be publishing it right now; its marker decides once it is
  // done, so the ownership check below must not run before it.
  auto holding = hold_primary_target(context, model->repo_id);
  const model_import::ModelTargetGuard held = co_await std::move(holding);

  auto judging = util::spawn_blocking(
      [dir = model->dir, repo_id = model->repo_id, &census]() -> std::optional<std::string> {
        // A marker alone does not protect the directory: a private model whose identity is invalid
        // may be deleted here, which matches the audit entries with the reason
        // "private_identity_invalid".
        if (cache::has_ownership_marker(dir) && !private_identity_invalid(dir, repo_id)) {
          return "unowned_model_owned: model has a .vlmr.lock marker";
        }
        // Checked for unowned models too, since a workload can use a directory whatever its marker
        // says.
        if (cache::repo_in_reference_list(repo_id, *census)) {
          return fmt::format("unowned_model_in_use: {}", kInUse);
        }
        return std::nullopt;
      });
  const std::optional<std::string> refusal = co_await std::move(judging);
  if (refusal) co_return failure(*refusal);

  std::expected<std::uint64_t, std::string> freed;
  {
    // The guard lives to the end of this block. It covers the whole removal, because the job is
    // awaited inside, and is released before the refresh.
    const cache::HubWriteGuard writing = register_write(context, model->repo_id);
    auto removing =
        util::spawn_blocking([dir = model->dir]() -> std::expected<std::uint64_t, std::string> {
          // The size has to be taken first; after the removal there is nothing left to measure.
          const std::uint64_t bytes = cache::dir_tree_bytes(dir);
          std::expected<void, util::IoError> removed = cache::remove_repository(dir);
          if (!removed) {
            return std::unexpected("unowned_delete_failed: " + removed.error().to_string());
          }
          return bytes;
        });
    freed = co_await std::move(removing);
  }
  // A failed removal returns here, so no "removed" event is sent and the cache report is not
  // refreshed.
  if (!freed) co_return failure(std::move(freed.error()));

  auto refreshing = after_deletion_refresh(context);
  co_await std::move(refreshing);
  co_return freed_space_reply(model->dir, cache::gigabytes(*freed));
}

util::Task<core::ModuleResult> delete_cached_model(json::Value payload, Context context) {
  std::expected<std::string, std::string> requested = payload_repo_id(payload);
  if (!requested) co_return failure(std::move(requested.error()));
  const std::string repo_id(util::trim_unicode(*requested));

  // The lock comes first, so the census and the checks that follow describe the model while other
  // holders of the target lock are kept out.
  auto holding = hold_primary_target(context, repo_id);
  const model_import::ModelTargetGuard held = co_await std::move(holding);
  auto taking = census_for_deletion(context);
  std::expected<WorkloadCensus, std::string> census = co_await std::move(taking);
  if (!census) co_return failure(std::move(census.error()));
  // Tested after the census, so a census failure is reported first even for an empty id. It still
  // comes before the id is turned into a directory name.
  if (repo_id.empty()) co_return failure("cached_repo_required: a repo id is required");

  // The census is moved away here and must not be read afterwards; the check has to answer
  // everything that depends on it.
  auto checking = check_primary_model(context, repo_id, std::move(*census));
  const CachedModelCheck check = co_await std::move(checking);
  // Refers into `check`, which lives in the coroutine frame, so the jobs below can borrow it
  // across their awaits.
  const fs::path& repo_dir = check.dir;
  if (check.refusal) co_return failure(*check.refusal);

  std::uint64_t freed = 0;
  if (check.exists) {
    const cache::HubWriteGuard writing = register_write(context, repo_id);
    auto removing =
        util::spawn_blocking([&repo_dir]() -> std::expected<std::uint64_t, std::string> {
          const std::uint64_t bytes = cache::dir_tree_bytes(repo_dir);
          std::expected<void, util::IoError> removed = cache::remove_repository(repo_dir);
          if (!removed) {
            return std::unexpected("cached_delete_failed: " + removed.error().to_string());
          }
          return bytes;
        });
    std::expected<std::uint64_t, std::string> removed = co_await std::move(removing);
    if (!removed) co_return failure(std::move(removed.error()));
    freed = *removed;
  } else {
    // The model directory is already absent, so only a leftover ownership marker is cleared. The
    // command then goes on to the refresh and reports 0 GB freed, which makes a repeated request
    // succeed.
    auto unmarking =
        util::spawn_blocking([&repo_dir] { cache::remove_ownership_marker(repo_dir); });
    co_await std::move(unmarking);
  }

  auto refreshing = after_deletion_refresh(context);
  co_await std::move(refreshing);
  co_return freed_space_reply(repo_dir, cache::gigabytes(freed));
}

util::Task<core::ModuleResult> delete_cached_model_files(json::Value payload, Context context) {
  std::expected<std::string, std::string> requested = payload_repo_id(payload);
  if (!requested) co_return failure(std::move(requested.error()));
  const std::string* requested_group = text_of(payload, "groupKey");
  if (requested_group == nullptr) co_return failure("groupKey is required");
  const std::string repo_id(util::trim_unicode(*requested));
  const std::string group_key(util::trim_unicode(*requested_group));

  auto holding = hold_primary_target(context, repo_id);
  const model_import::ModelTargetGuard held = co_await std::move(holding);
  auto taking = census_for_deletion(context);
  std::expected<WorkloadCensus, std::string> census = co_await std::move(taking);
  if (!census) co_return failure(std::move(census.error()));
  if (repo_id.empty()) co_return failure("cached_repo_required: a repo id is required");
  // The key is compared whole in delete_group_files, so an empty one names no group the command
  // could be meant for.
  if (group_key.empty()) {
    co_return failure("group_key_required: a GGUF quant group key is required");
  }

  auto checking = check_primary_model(context, repo_id, std::move(*census));
  const CachedModelCheck check = co_await std::move(checking);
  const fs::path& repo_dir = check.dir;
  // An absent repository is answered at once with 0 GB. Unlike delete_cached_model, this path
  // leaves the ownership marker alone and sends no refresh.
  if (!check.exists) co_return freed_space_reply(repo_dir, 0);
  if (check.refusal) co_return failure(*check.refusal);

  std::expected<std::uint64_t, std::string> freed;
  {
    const cache::HubWriteGuard writing = register_write(context, repo_id);
    auto deleting = util::spawn_blocking(
        [&repo_dir, &group_key]() -> std::expected<std::uint64_t, std::string> {
          // The repository's verified state no longer holds once any of its files goes.
          cache::remove_verification_marker(repo_dir);
          // Runs after the verification marker is dropped, so that a failure halfway does not
          // leave a marker vouching for files that are gone.
          std::expected<std::uint64_t, std::string> bytes = delete_group_files(repo_dir, group_key);
          if (!bytes) return bytes;
          // Has to follow the deletion, because only then is it known which snapshot folders
          // survived the pruning.
          if (auto repaired = repair_main_ref(repo_dir); !repaired) {
            return std::unexpected(std::move(repaired.error()));
          }
          return bytes;
        });
    freed = co_await std::move(deleting);
  }
  if (!freed) co_return failure(std::move(freed.error()));

  auto refreshing = after_deletion_refresh(context);
  co_await std::move(refreshing);
  co_return freed_space_reply(repo_dir, cache::gigabytes(*freed));
}

util::Task<core::ModuleResult> delete_origin_model(json::Value payload, Context context) {
  std::expected<std::string, std::string> requested = payload_repo_id(payload);
  if (!requested) co_return failure(std::move(requested.error()));
  // An empty id would name the directory "models--" itself rather than any model.
  if (util::trim_unicode(*requested).empty()) co_return failure("repoId is required");
  const std::string repo_id = std::move(*requested);

  auto loading = load_primary_hub(context);
  PrimaryHub primary = co_await std::move(loading);
  if (!primary.roots.shared_origin) {
    co_return failure("No shared origin is configured on this node.");
  }
  // A copy, because `primary.roots` is moved into the inventory call below while the reply still
  // needs the origin for its URL.
  const core::SharedOrigin origin = *primary.roots.shared_origin;

  std::expected<bool, std::string> deleted;
  // Both kinds of origin end in `deleted`. A mounted one is handled with ordinary file calls on
  // the blocking pool, an NFS one through the client's own tasks.
  if (const auto* mounted = std::get_if<core::PathOrigin>(&origin)) {
    auto deleting = util::spawn_blocking([root = fs::path(mounted->host_path), repo_id] {
      return delete_mounted_origin_repo(root, repo_id);
    });
    deleted = co_await std::move(deleting);
  } else {
    // std::get throws if the variant holds something else, so a further kind of origin needs a
    // branch of its own.
    auto deleting = delete_nfs_origin_repo(std::get<core::NfsOrigin>(origin), repo_id);
    std::expected<bool, cache::SeedError> removed = co_await std::move(deleting);
    // NFS failures are converted by seed_error_failure and returned from here; those of a mounted
    // origin take the plain failure path below.
    if (!removed) co_return std::unexpected(cache::seed_error_failure(removed.error()));
    deleted = *removed;
  }
  if (!deleted) co_return failure(std::move(deleted.error()));

  // The next inventory and readiness check must read the origin afresh, not an answer cached
  // from before the deletion.
  cache::forget_origin_caches(*context->host);
  // Awaited for its effect only, the result is not used. It takes the roots, so `primary.roots` is
  // spent after this line.
  auto collecting = cache::collect_model_inventory(context->host, std::move(primary.roots));
  co_await std::move(collecting);

  json::OJson reply = json::OJson::object();
  // False means that the origin did not hold the model; the command still succeeds.
  reply["deleted"] = *deleted;
  reply["origin"] = cache::nfs_origin_url(origin);
  co_return reply;
}

}  // namespace velmora::staging
