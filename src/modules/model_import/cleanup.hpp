// The deletion of units that a folder probe described: a raw-weights folder as a whole, or, in a
// hub cache or repository folder, the selected units' snapshot files and the blobs only they
// linked to, or whole repositories whose every unit is selected and whose folder holds nothing
// else.
//
// The folder is examined again first and compared with the probe answer the operator approved;
// any difference ends the deletion with its reason before the first removal. Only then are
// files removed, repository by repository, through descriptors of opened directories that never
// follow a link, and each snapshot entry only while it still is the file that was examined. A
// failure part way leaves the repositories handled before it deleted and the rest untouched; a
// repeated deletion reports what is gone as already absent.
//
// A file that a remaining unit of its repository lists (the configuration, tokenizer and
// projector every GGUF quantisation of a repository shares) stays, with its blob, until the last
// unit that lists it goes.
//
// Every function blocks on the file system: run them on the blocking pool, one deletion at a
// time (the module's cleanup lock); any thread. Failures are the controller's texts: a bad
// payload where the selection or the plan itself is at fault, a plain failure otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>

#include "module.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/probe.hpp"
#include "util/json.hpp"

namespace velmora::model_import {

// {"deletedUnitIds": [...], "alreadyAbsentUnitIds": [...]} or why nothing (more) was deleted.
using CleanupResult = std::expected<json::OJson, core::ModuleError>;

// The raw-weights case: the probed folder removed whole once a fresh analysis of it gives the
// approved answer field for field; already absent when the folder is gone and its path is still
// authorized as it was.
CleanupResult cleanup_raw_model_folder(const ImportCacheConfig& config,
                                       const DeleteModelFolderUnitsPayload& payload,
                                       const std::set<std::string>& selected);

// The hub case ("hub_cache" or "hub_repository" plans). `payload` has passed
// check_delete_payload and `selected` holds its selectedUnitIds.
CleanupResult cleanup_model_folder_units(const ImportCacheConfig& config,
                                         const DeleteModelFolderUnitsPayload& payload,
                                         const std::set<std::string>& selected);

// Whether the vanished canonical path of `plan` is still a source the operator may delete from:
// authorized by the node's current roots, of the probed ownership, and not referenced; otherwise
// "absent cleanup source is no longer authorized by its probed roots".
std::expected<void, std::string> absent_source_authorized(const ImportCacheConfig& config,
                                                          const ProbeModelFolderResponse& plan);

// Removes the folder `relative` below the open directory `root_fd` (shown as `root`) and each
// parent that is left empty, up to but not including the root; a folder that is not empty ends
// the work. "cannot remove empty cleanup directory <path>: <system error>".
std::expected<void, std::string> prune_empty_directories(int root_fd,
                                                         const std::filesystem::path& relative,
                                                         const std::filesystem::path& root);

// Whether the tree at `folder` holds nothing but folders; any failure, absence included, is
// "cannot inspect residual active snapshot: <system error>".
std::expected<bool, std::string> snapshot_tree_is_empty(const std::filesystem::path& folder);

}  // namespace velmora::model_import
