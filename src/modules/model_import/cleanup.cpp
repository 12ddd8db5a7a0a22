/*
 * Deletes selected units of a model folder, provided the folder still matches the plan an earlier
 * probe produced. For a folder of repositories, the source path, its ownership and the parent
 * folders are checked first, then every repository of the plan is examined before anything is
 * deleted, so a mismatch in the last one leaves the first untouched. Each repository is then
 * removed whole or stripped file by file, followed by a sweep of its unreferenced blobs. A raw
 * model folder takes a shorter route: a fresh analysis must equal the plan, and the whole tree
 * goes. Selected units that are already gone are reported as absent.
 */
#include "modules/model_import/cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "modules/cache/blob_links.hpp"
#include "modules/cache/dir_scan.hpp"
#include "modules/cache/layout.hpp"
#include "modules/model_import/plan.hpp"
#include "modules/model_import/source_fs.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;

using core::ModuleError;

std::unexpected<ModuleError> cleanup_failure(std::string text) {
  return std::unexpected(ModuleError::failed(std::move(text)));
}

// Used where the payload contradicts itself, such as a repository naming a unit the plan lacks.
// cleanup_failure is for a disk that disagrees with the plan or a call that failed.
std::unexpected<ModuleError> cleanup_refusal(std::string text) {
  return std::unexpected(ModuleError::bad_payload(std::move(text)));
}

json::OJson cleanup_answer(std::vector<std::string> deleted, std::vector<std::string> absent) {
  json::OJson answer = json::OJson::object();
  answer["deletedUnitIds"] = std::move(deleted);
  answer["alreadyAbsentUnitIds"] = std::move(absent);
  return answer;
}

// Where the source stands now, as the verification established it.
struct VerifiedSource {
  fs::path source;  // canonical
  // Device number of the primary cache folder, handed to both the source walk and the plan
  // rebuild.
  dev_t primary_device = 0;
  SourceOwnership ownership = SourceOwnership::kExternal;
};

// One repository's share of the deletion, as its verification found it.
struct RepositoryWork {
  // Points into the payload's plan, so the payload must outlive this work.
  const ProbeRepository* repository = nullptr;
  // Canonical; none when the repository was gone already.
  std::optional<fs::path> folder;
  std::vector<std::string> present;  // selected and still there, sorted
  std::vector<std::string> absent;   // selected and gone, sorted
  // The snapshot files to remove, in the order of the snapshot's file list, as examined.
  std::vector<SnapshotFile> files;
  // Chooses between removing the repository folder whole and removing single files.
  bool fully_listed = false;
};

// The source is gone: every selected unit is already absent, as long as nothing else was meant
// to stay and the path is still one the operator may delete from.
CleanupResult vanished_source(const ImportCacheConfig& config,
                              const DeleteModelFolderUnitsPayload& payload,
                              const std::set<std::string>& selected) {
  if (auto authorized = absent_source_authorized(config, payload.expected); !authorized) {
    return cleanup_failure(std::move(authorized.error()));
  }
  // Comparing the sizes is enough only because the selected ids are taken to be ids of the plan's
  // units.
  if (selected.size() != payload.expected.units.size()) {
    return cleanup_failure(
        "cleanup source disappeared while unselected units were expected to remain");
  }
  // The ids go out in the payload's order, while the regular route sorts its lists.
  return cleanup_answer({}, payload.selected_unit_ids);
}

// Checks the source against the plan before any repository is looked at. The primary cache is
// resolved afresh from the configuration, so changed roots show up as a different ownership.
std::expected<VerifiedSource, ModuleError> verify_source(const ImportCacheConfig& config,
                                                         const fs::path& source,
                                                         const ProbeModelFolderResponse& plan) {
  // The caller has already resolved the path, so a link that was pointed elsewhere since the probe
  // shows up as a different canonical path.
  if (source.native() != plan.canonical_path) {
    return cleanup_failure("cleanup source no longer resolves to its probed path");
  }
  const ImportCacheRoots roots = resolve_import_cache_roots(config);
  auto primary = real_path(roots.primary);
  if (!primary) {
    return cleanup_failure("cannot resolve primary cache folder: " +
                           util::system_message(primary.error()));
  }
  struct stat primary_meta {};
  if (::stat(primary->c_str(), &primary_meta) != 0) {
    return cleanup_failure("cannot inspect primary cache: " + util::errno_message(errno));
  }
  auto ownership = classify_source_ownership(source, *primary, roots);
  if (!ownership || *ownership != plan.source_ownership) {
    return cleanup_failure("cleanup source ownership or authorized roots changed since the probe");
  }
  // This holds even when the plan agrees: a referenced source is refused although nothing about it
  // changed.
  if (*ownership == SourceOwnership::kReferenced) {
    return cleanup_failure("referenced cache sources are read-only");
  }
  return VerifiedSource{source, primary_meta.st_dev, *ownership};
}

// A repository folder in one of the plan's parent folders that the plan does not name was not
// approved by the operator: its appearance means the folder is no longer what was probed.
std::expected<void, ModuleError> verify_no_new_repository(const fs::path& source,
                                                          const ProbeModelFolderResponse& plan) {
  // Maps each parent folder to the repository names the plan expects in it, so that a parent
  // shared by several repositories is listed once.
  std::map<fs::path, std::set<std::string>> known;
  for (const ProbeRepository& repository : plan.repositories) {
    const fs::path folder = repository_source_dir(source, repository);
    // Here the selected source is itself the repository. Its siblings lie outside the selection
    // and do not matter.
    if (folder == source) continue;
    if (!folder.has_parent_path()) return cleanup_refusal("cleanup repository has no parent");
    if (!folder.has_filename()) return cleanup_refusal("cleanup repository has no name");
    known[folder.parent_path()].insert(folder.filename().native());
  }
  for (const auto& [parent, names] : known) {
    auto listed = sorted_entry_names(parent);
    if (!listed) {
      const ListingError& error = listed.error();
      // A parent that is gone cannot hold a new repository. Whether its repositories were allowed
      // to vanish is decided by verify_repository. An error after the opening still fails.
      if (error.opening && error.code == std::errc::no_such_file_or_directory) continue;
      return cleanup_failure((error.opening ? "cannot inspect cleanup repository parent: "
                                            : "cannot inspect cleanup repository: ") +
                             util::system_message(error.code));
    }
    for (const std::string& name : *listed) {
      // An unfinished download beside the repositories was there for the probe too, which
      // passed over it; the deletion leaves it alone as well.
      if (name.starts_with(cache::kRepoDirPrefix) && !names.contains(name) &&
          probe_counts_hub_entry(parent / name)) {
        return cleanup_failure("cleanup source contains a new repository since the probe");
      }
    }
  }
  return {};
}

// Whether the re-listed snapshot holds weights of any kind.
bool holds_weight_files(const RepositoryPlan& listed) {
  return std::ranges::any_of(listed.files, [](const SnapshotFile& file) {
    return import_weight_file_kind(file.relative_path) != WeightFileKind::kNone;
  });
}

// The examination of one repository of the plan; `units` are the plan's units by id.
std::expected<RepositoryWork, ModuleError> verify_repository(
    const VerifiedSource& verified, const ProbeRepository& repository,
    const std::map<std::string_view, const ProbeImportUnit*>& units,
    const std::set<std::string>& selected) {
  const std::string& name = repository.hf_repo;
  RepositoryWork work{.repository = &repository};
  std::vector<std::string> chosen;
  for (const std::string& id : repository.unit_ids) {
    if (selected.contains(id)) chosen.push_back(id);
  }
  std::ranges::sort(chosen);
  // The chosen ids come from this repository's own list, so equal counts mean that all its units
  // are selected: two chosen out of three give false.
  const bool all_selected = chosen.size() == repository.unit_ids.size();

  const fs::path folder = repository_source_dir(verified.source, repository);
  // The lookup does not follow a link, so a symbolic link standing in for the repository is seen
  // as one and refused by the directory test below.
  auto meta = util::lstat_path(folder);
  if (!meta) {
    if (meta.error() != ENOENT) {
      return cleanup_failure(fmt::format("cannot inspect cleanup repository {}: {}", name,
                                         util::errno_message(meta.error())));
    }
    if (!all_selected) {
      return cleanup_failure(fmt::format(
          "repository {} disappeared while unselected units were expected to remain", name));
    }
    // The folder and the present list stay empty, so the deletion loop passes over this repository
    // and only reports its ids as absent.
    work.absent = std::move(chosen);
    return work;
  }
  if (!S_ISDIR(meta->st_mode)) {
    return cleanup_failure(fmt::format("cleanup repository {} is not a real directory", name));
  }
  auto canonical = real_path(folder);
  if (!canonical) {
    return cleanup_failure(fmt::format("cannot resolve cleanup repository {}: {}", name,
                                       util::system_message(canonical.error())));
  }
  // The last component is known to be a real directory, but a link higher up in the path could
  // still lead out of the source.
  if (!util::lexically_at_or_under(*canonical, verified.source)) {
    return cleanup_failure(fmt::format("cleanup repository {} escaped the selected source", name));
  }

  auto identity = parse_hub_repository_dir(*canonical);
  if (!identity) return cleanup_failure(std::move(identity.error()));
  if (identity->repo_id != repository.hf_repo || identity->revision != repository.revision) {
    return cleanup_failure(
        fmt::format("repository {} changed identity since the cleanup probe", name));
  }

  const ImportCancelCheck never;
  SourceReader reader;
  SourceWalkTotals totals;
  const SourceWalk walk{.root = *canonical,
                        .selected_folder = verified.source,
                        .primary_device = verified.primary_device,
                        .count_link_targets = false};
  // The walk has to come before the plan rebuild: it fills in the byte total and the absolute link
  // finding that the rebuild takes as input, and the same reader serves both.
  if (auto walked = walk_import_source(walk, *canonical, 0, totals, never, reader); !walked) {
    return cleanup_failure(std::move(walked.error()));
  }
  // Only growth is refused, because an earlier partial deletion leaves less. Probed at 900 bytes,
  // a repository of 700 goes on to the unit checks and one of 901 stops here.
  if (totals.bytes > repository.size_bytes) {
    return cleanup_failure(
        fmt::format("repository {} contains new content since the cleanup probe", name));
  }

  auto listed =
      build_import_plan(ImportPlanInputs{.repo_id = repository.hf_repo,
                                         .revision = repository.revision,
                                         .repo_dir = *canonical,
                                         .selected_folder = verified.source,
                                         .primary_device = verified.primary_device,
                                         .ownership = verified.ownership,
                                         .size_bytes = totals.bytes,
                                         .source_absolute_symlink = totals.absolute_symlink,
                                         .reader = &reader},
                        never);
  // Set before the listing is judged, so the early return for an emptied repository carries the
  // folder as well. With no present units, nothing is done with it.
  work.folder = *canonical;
  if (!listed) {
    // What a deletion of every file leaves of a repository it could not remove whole: folders.
    if (all_selected && !repository.root_fully_listed &&
        snapshot_tree_is_empty(*canonical / "snapshots" / repository.revision).value_or(false)) {
      // A tree that could not be inspected counts as not empty, so this point is reached only when
      // the snapshot was read and held nothing but folders. In any other case the error of the
      // plan rebuild is reported.
      work.absent = std::move(chosen);
      return work;
    }
    return cleanup_failure(std::move(listed.error()));
  }
  // Removing a folder whole relies on the units covering everything in it. If that coverage has
  // changed, the removal could take along content the probe did not list.
  if (listed->repository.root_fully_listed != repository.root_fully_listed) {
    return cleanup_failure(
        fmt::format("repository {} root coverage changed since the cleanup probe", name));
  }

  const std::set<std::string_view> planned(repository.unit_ids.begin(), repository.unit_ids.end());
  // The keys are views of ids inside the new plan, which has to stay alive and unmodified while
  // this map is in use.
  std::map<std::string_view, std::size_t> now;  // unit id -> index in the new plan
  for (std::size_t i = 0; i < listed->units.size(); ++i) {
    const std::string& id = unit_id(listed->units[i]);
    if (planned.contains(id)) {
      now.emplace(id, i);
      continue;
    }
    // Every quantisation already gone leaves the shared files as a unit of their own; with every
    // unit selected that is the remainder of an earlier deletion, not new content.
    const bool only_quants = std::ranges::all_of(repository.unit_ids, [&](const std::string& u) {
      const auto found = units.find(u);
      return found != units.end() && std::holds_alternative<GgufQuantUnit>(*found->second);
    });
    // All three conditions are needed: one unselected unit, one planned unit of another kind or
    // one remaining weight file makes the unknown unit new content. A tolerated unit is not
    // entered in the map, so its files are not marked for removal.
    if (!(all_selected && only_quants && !holds_weight_files(*listed))) {
      return cleanup_failure(
          fmt::format("repository {} contains a new unit since the cleanup probe", name));
    }
  }
  // The loop above looked for additions; this one starts from the plan and looks for losses and
  // changes.
  for (const std::string& id : repository.unit_ids) {
    const auto expected = units.find(id);
    if (expected == units.end()) {
      return cleanup_refusal("cleanup repository references an absent expected unit");
    }
    const auto found = now.find(id);
    if (found == now.end()) {
      // A unit that was to stay must still be there. A selected one may be missing and is counted
      // as absent further down.
      if (!selected.contains(id)) {
        return cleanup_failure(
            fmt::format("unselected cleanup unit {} disappeared since the probe", id));
      }
      continue;
    }
    // Units that stay are compared too, so a change in one of them stops the deletion of the
    // others.
    if (listed->units[found->second] != *expected->second) {
      return cleanup_failure(fmt::format("cleanup unit {} changed since the probe", id));
    }
  }

  // A file goes only when no unit that stays lists it.
  std::vector<bool> removed(listed->files.size(), false);
  // Two marks are needed because units can share files. If unit A lists files 0 and 1, unit B
  // lists 0 and 2, and only A is selected, then removed holds 0 and 1, kept holds 0 and 2, and
  // file 1 alone goes.
  std::vector<bool> kept(listed->files.size(), false);
  for (const auto& [id, index] : now) {
    std::vector<bool>& mark = selected.contains(std::string(id)) ? removed : kept;
    for (const std::size_t file : listed->unit_files[index]) mark[file] = true;
  }
  // The chosen ids are sorted already, so both lists come out sorted.
  for (const std::string& id : chosen) {
    (now.contains(id) ? work.present : work.absent).push_back(id);
  }
  for (std::size_t i = 0; i < listed->files.size(); ++i) {
    if (removed[i] && !kept[i]) work.files.push_back(listed->files[i]);
  }
  // Both conditions count: with a unit left unselected, or with content in the root that the probe
  // did not list, only single files may go.
  work.fully_listed = all_selected && repository.root_fully_listed;
  return work;
}

// O_DIRECTORY makes the open fail on anything that is not a directory.
std::expected<util::UniqueFd, std::error_code> open_folder(const fs::path& path) {
  return util::open_no_follow(path, O_RDONLY | O_DIRECTORY);
}

// Removes the repository folder by its name below an opened parent, so renaming a folder higher up
// cannot divert the removal to another tree.
CleanupResult remove_fully_listed(const RepositoryWork& work) {
  const std::string& name = work.repository->hf_repo;
  // verify_repository sets the folder whenever it reports present units. This guards the
  // dereferences below.
  if (!work.folder) {
    return cleanup_failure(
        fmt::format("cleanup repository {} disappeared after reconciliation", name));
  }
  const auto fail = [&](const std::error_code& code) {
    return cleanup_failure(fmt::format("cannot remove fully listed repository {}: {}", name,
                                       util::system_message(code)));
  };
  auto parent = open_folder(work.folder->parent_path());
  if (!parent) return fail(parent.error());
  if (auto removed =
          util::remove_tree_at(parent->get(), work.folder->filename().native(), *work.folder);
      !removed) {
    return fail(removed.error().code);
  }
  // The empty value only signals success. The caller tests for an error and builds the answer
  // itself.
  return json::OJson();
}

// The selected files of one repository, each only while it is still the file examined, then the
// blobs no link leads to any more.
CleanupResult remove_selected_files(const RepositoryWork& work) {
  const std::string& name = work.repository->hf_repo;
  // This happens when units that stay also list every file of the selected ones. Going on would
  // report units as deleted although nothing was removed.
  if (work.files.empty()) {
    return cleanup_failure(fmt::format("repository {} has no selected files left to remove", name));
  }
  if (!work.folder) {
    return cleanup_failure(
        fmt::format("cleanup repository {} disappeared after reconciliation", name));
  }
  const fs::path& folder = *work.folder;
  const fs::path revision = work.repository->revision;
  const fs::path snapshot = folder / "snapshots" / revision;
  const auto inspect_failure = [](const fs::path& path, const std::error_code& code) {
    if (code == std::errc::no_such_file_or_directory) {
      return cleanup_failure("cleanup unit references an absent file");
    }
    return cleanup_failure(fmt::format("cannot inspect cleanup entry {}: {}", path.native(),
                                       util::system_message(code)));
  };

  auto repo_fd = open_folder(folder);
  if (!repo_fd) return inspect_failure(folder, repo_fd.error());
  auto opened = cache::SnapshotEntryRemoval::open(std::move(*repo_fd), folder, folder);
  if (!opened) return inspect_failure(folder / "snapshots", opened.error().code);
  cache::SnapshotEntryRemoval& removal = *opened;
  // From here on, entries are reached through descriptors below this snapshot folder. The full
  // paths serve mainly for the error texts.
  auto snapshot_fd = util::open_directory_below(removal.snapshots_fd(), revision, snapshot);
  if (!snapshot_fd) return inspect_failure(snapshot, snapshot_fd.error().code);

  for (const SnapshotFile& file : work.files) {
    const fs::path relative(file.relative_path);
    const fs::path inside = relative.parent_path();
    const fs::path entry = snapshot / relative;
    const std::string entry_name = relative.filename().native();
    util::UniqueFd below;
    int dir_fd = snapshot_fd->get();
    // A file directly in the snapshot uses the snapshot's own descriptor. For "sub/model.gguf" the
    // folder "sub" is opened first, and the outer variable keeps it open, since dir_fd is a bare
    // number that owns nothing.
    if (!inside.empty()) {
      auto entered = util::open_directory_below(snapshot_fd->get(), inside, snapshot);
      if (!entered) return inspect_failure(entry, entered.error().code);
      below = std::move(*entered);
      dir_fd = below.get();
    }
    // Looks at the entry itself without following it, so that a missing entry is told apart from a
    // link whose target is missing. Only the success of the call matters.
    struct stat own {};
    if (::fstatat(dir_fd, entry_name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      return inspect_failure(entry, std::error_code(errno, std::generic_category()));
    }
    // This time the link is followed, because the examination recorded the identity of the file
    // behind the entry.
    struct stat target {};
    if (::fstatat(dir_fd, entry_name.c_str(), &target, 0) != 0) {
      return cleanup_failure(fmt::format("cannot resolve cleanup entry {}: {}", entry.native(),
                                         util::errno_message(errno)));
    }
    // Device and inode catch a replaced file, and the size catches one that was rewritten in place
    // to another length.
    if (!S_ISREG(target.st_mode) || target.st_dev != file.device || target.st_ino != file.inode ||
        static_cast<std::uint64_t>(target.st_size) != file.size) {
      return cleanup_failure(
          fmt::format("cleanup entry {} changed after reconciliation", entry.native()));
    }
    // The removal gets the same folder descriptor as the checks above, so both refer to the same
    // directory even if a path changes in between.
    if (auto removed = removal.remove_entry(dir_fd, revision / inside, entry_name); !removed) {
      return cleanup_failure(fmt::format("cannot remove cleanup entry {}: {}", entry.native(),
                                         removed.error().system_message()));
    }
    // A folder that still holds a later file of the list is not empty yet, so it stays until its
    // last file is gone.
    if (!inside.empty()) {
      if (auto pruned = prune_empty_directories(snapshot_fd->get(), inside, snapshot); !pruned) {
        return cleanup_failure(std::move(pruned.error()));
      }
    }
  }

  // The sweep has to wait until all entries are removed: several links may lead to one blob, and
  // it is unreferenced only after the last of them has gone.
  auto swept = removal.remove_unreferenced_blobs();
  if (!swept) {
    const cache::BlobSweepError& error = swept.error();
    switch (error.kind) {
      case cache::BlobSweepError::Kind::kReferences:
        return cleanup_failure(error.text);
      case cache::BlobSweepError::Kind::kRemoveBlob:
        return cleanup_failure(fmt::format("cannot remove unreferenced cleanup blob {}: {}",
                                           error.path.native(), util::system_message(error.code)));
      case cache::BlobSweepError::Kind::kRemoveDirectory:
        return cleanup_failure(fmt::format("cannot remove empty cleanup directory {}: {}",
                                           error.path.native(), util::system_message(error.code)));
    }
  }
  return json::OJson();
}

// Tells whether a tree consists of nothing but nested folders. It recurses through descriptors,
// and the first entry that is not a directory ends the search with false.
std::expected<bool, std::string> tree_is_empty(int dir_fd, std::uint32_t depth) {
  const auto failure = [](int err) {
    return std::unexpected("cannot inspect residual active snapshot: " + util::errno_message(err));
  };
  // Deeper than any snapshot the walks accept: not what an earlier deletion leaves.
  if (depth > kMaxSourceDepth) return false;
  // The listing reads through a descriptor of its own, so the read position of dir_fd is not
  // moved.
  const util::UniqueFd listing = cache::open_dir_at(dir_fd, ".", false);
  if (!listing) return failure(errno);
  // The names are collected first, so the scan is finished before the lookups and the recursion
  // start.
  std::vector<std::string> names;
  if (!cache::scan_dir(listing.get(),
                       [&](const cache::ScannedEntry& entry) { names.emplace_back(entry.name); })) {
    return failure(errno);
  }
  for (const std::string& name : names) {
    struct stat st {};
    // Links are not followed, so a link to a directory also makes the tree count as not empty.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
    if (!S_ISDIR(st.st_mode)) return false;
    const util::UniqueFd sub = cache::open_dir_at(dir_fd, name.c_str(), false);
    if (!sub) return failure(errno);
    auto empty = tree_is_empty(sub.get(), depth + 1);
    // Passes up an error as well as a plain false. Only an empty subfolder lets the loop go on.
    if (!empty || !*empty) return empty;
  }
  return true;
}

}  // namespace

// Both cleanup routes call this before reporting a missing source as absent, so a path outside the
// configured roots gets an error and not a success.
std::expected<void, std::string> absent_source_authorized(const ImportCacheConfig& config,
                                                          const ProbeModelFolderResponse& plan) {
  const ImportCacheRoots roots = resolve_import_cache_roots(config);
  auto primary = real_path(roots.primary);
  if (!primary) {
    return std::unexpected("cannot resolve primary cache folder: " +
                           util::system_message(primary.error()));
  }
  // The folder no longer exists and cannot be resolved, so the canonical path recorded by the
  // probe is classified in its place.
  auto ownership = classify_source_ownership(plan.canonical_path, *primary, roots);
  if (!ownership || *ownership != plan.source_ownership ||
      *ownership == SourceOwnership::kReferenced) {
    return std::unexpected(
        std::string("absent cleanup source is no longer authorized by its probed roots"));
  }
  return {};
}

std::expected<void, std::string> prune_empty_directories(int root_fd, const fs::path& relative,
                                                         const fs::path& root) {
  auto pruned = cache::prune_empty_folders_below(root_fd, relative, root);
  if (!pruned) {
    return std::unexpected(fmt::format("cannot remove empty cleanup directory {}: {}",
                                       pruned.error().path.native(),
                                       util::system_message(pruned.error().code)));
  }
  return {};
}

// A missing folder or a link in its place is an error here, not an empty tree. Callers have to
// choose what that means for them.
std::expected<bool, std::string> snapshot_tree_is_empty(const fs::path& folder) {
  const util::UniqueFd opened(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) {
    return std::unexpected("cannot inspect residual active snapshot: " +
                           util::errno_message(errno));
  }
  return tree_is_empty(opened.get(), 0);
}

CleanupResult cleanup_raw_model_folder(const ImportCacheConfig& config,
                                       const DeleteModelFolderUnitsPayload& payload,
                                       const std::set<std::string>& selected) {
  const ProbeModelFolderResponse& plan = payload.expected;
  // The plan must hold at least one unit, as front() on an empty list is undefined. The raw route
  // treats this first unit as the only one.
  const std::string& id = unit_id(plan.units.front());
  const fs::path path = payload.path;
  auto meta = util::lstat_path(path);
  if (!meta) {
    if (meta.error() != ENOENT) {
      return cleanup_failure("cannot inspect cleanup source: " + util::errno_message(meta.error()));
    }
    if (auto authorized = absent_source_authorized(config, plan); !authorized) {
      return cleanup_failure(std::move(authorized.error()));
    }
    return cleanup_answer({}, {id});
  }
  auto analysis = analyse_import_source(payload.path, config, ImportCancelCheck{});
  if (!analysis) return cleanup_failure(std::move(analysis.error()));
  // The whole response is compared, not just the unit, because the removal below takes the entire
  // tree.
  if (analysis->response != plan) {
    return cleanup_failure("model-folder cleanup source changed since the probe");
  }
  if (!selected.contains(id)) return cleanup_refusal("raw cleanup must select its only unit");

  // The path equals its canonical form, so no link in it can redirect the removal.
  const auto fail = [](const std::error_code& code) {
    return cleanup_failure("cannot remove raw model source: " + util::system_message(code));
  };
  auto parent = open_folder(path.parent_path());
  if (!parent) return fail(parent.error());
  if (auto removed = util::remove_tree_at(parent->get(), path.filename().native(), path);
      !removed) {
    return fail(removed.error().code);
  }
  return cleanup_answer({id}, {});
}

CleanupResult cleanup_model_folder_units(const ImportCacheConfig& config,
                                         const DeleteModelFolderUnitsPayload& payload,
                                         const std::set<std::string>& selected) {
  const ProbeModelFolderResponse& plan = payload.expected;
  auto source = real_path(payload.path);
  if (!source) {
    // Only a path that does not exist can count as already deleted. Any other failure to resolve
    // it, such as a denied permission, is an error.
    if (source.error() == std::errc::no_such_file_or_directory) {
      return vanished_source(config, payload, selected);
    }
    return cleanup_failure("cannot resolve cleanup source: " +
                           util::system_message(source.error()));
  }
  auto verified = verify_source(config, *source, plan);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (auto fresh = verify_no_new_repository(verified->source, plan); !fresh) {
    return std::unexpected(std::move(fresh.error()));
  }

  // The ids and pointers refer into the payload's plan, and the map only saves searching the unit
  // list for each repository.
  std::map<std::string_view, const ProbeImportUnit*> units;
  for (const ProbeImportUnit& unit : plan.units) units.emplace(unit_id(unit), &unit);
  std::vector<RepositoryWork> works;
  works.reserve(plan.repositories.size());
  for (const ProbeRepository& repository : plan.repositories) {
    auto work = verify_repository(*verified, repository, units, selected);
    if (!work) return std::unexpected(std::move(work.error()));
    works.push_back(std::move(*work));
  }

  std::vector<std::string> deleted;
  std::vector<std::string> absent;
  for (const RepositoryWork& work : works) {
    if (!work.present.empty()) {
      CleanupResult removed =
          work.fully_listed ? remove_fully_listed(work) : remove_selected_files(work);
      // A failure ends the request at once. Repositories handled earlier in this loop stay
      // deleted, and the error does not list them.
      if (!removed) return removed;
    }
    deleted.insert(deleted.end(), work.present.begin(), work.present.end());
    absent.insert(absent.end(), work.absent.begin(), work.absent.end());
  }
  // The lists are sorted within each repository only: appending {a} to {b, d} gives b, d, a, so
  // the joined lists are sorted again.
  std::ranges::sort(deleted);
  std::ranges::sort(absent);
  return cleanup_answer(std::move(deleted), std::move(absent));
}

}  // namespace velmora::model_import
